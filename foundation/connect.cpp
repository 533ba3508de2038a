// Connecting: the first connection, and each address's attempt (name lookup, TLS settings,
// the TCP connect, the TLS handshake and the broker's CONNACK, within their limits).

#include "link.hpp"

#include <cerrno>
#include <cstring>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "link_internal.hpp"
#include "tls_context.hpp"

using linkDetail::connectSpacing;
using linkDetail::inSeconds;
using linkDetail::systemRootsContext;
using linkDetail::tlsExpectHost;
using linkDetail::tlsReason;

Error Link::connect(int stopFd, bool* stopped) {
    if (!mosq_ || wakeFd_ < 0) return Error(fmt::format("mqtt client: {}", std::strerror(errno)));
    if (settings_.uris.empty()) return Error("no servers defined to connect to");
    if (Error e = loadTls()) return Error(fmt::format("TLS settings: {}", e));
    std::string failures;
    for (const std::string& uri : settings_.uris) {
        const auto address = parseBrokerAddress(uri);
        const Error e =
            address ? tryAddress(*address, stopFd, stopped) : Error(fmt::format("{}: not a broker address", uri));
        if (stopped && *stopped) return Error("stopped while connecting");
        if (!e) {
            failureLogged_.clear();
            connectedAt_ = Clock::now();
            std::lock_guard lock(state_);
            connected_ = true;
            return {};
        }
        failures += (failures.empty() ? "" : "; ") + e.msg;
    }
    return Error(failures);
}

namespace {

// A failure at one address: "ADDRESS: CAUSE", the cause kept apart for the lines that name the
// address themselves.
Error atAddress(const BrokerAddress& address, std::string cause) {
    std::string text = fmt::format("{}: {}", address.text, cause);
    return Error::coded(Error::Code::Other, std::move(text), std::move(cause));
}

}  // namespace

Error Link::tryAddress(const BrokerAddress& address, int stopFd, bool* stopped) {
    currentAddress_ = address.text;
    if (address.tls && !tls_) {
        // Without files of ours, the system's trusted roots, in a context of ours as well: the
        // library checks the broker's name against the address it is given, which is numeric.
        tls_ = systemRootsContext();
        if (!tls_) return atAddress(address, fmt::format("TLS settings: {}", tlsReason()));
        if (Error e = useTlsContext()) return atAddress(address, fmt::format("TLS settings: {}", e));
    }
    std::vector<std::string> numeric;
    if (Error e = resolve(address.host, numeric, stopFd, stopped)) {
        if (stopped && *stopped) return e;
        unresolved(address, e);
        return atAddress(address, e.msg);
    }
    if (address.tls) tlsExpectHost(tls_, address.host);
    serverName_ = address.host;
    // The library's own lines explain a failed handshake; outside connecting they cost CPU only.
    mosquitto_log_callback_set(mosq_, onLogCb);
    const Error e = handshake(address, numeric, stopFd, stopped);
    mosquitto_log_callback_set(mosq_, nullptr);
    return e;
}

Error Link::handshake(const BrokerAddress& address, const std::vector<std::string>& numeric, int stopFd,
                      bool* stopped) {
    const auto until = Clock::now() + settings_.connectLimit;
    for (int protocol : {MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V31}) {
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        ack_ = -1;
        lastLibraryError_.clear();
        lostCause_.clear();
        // The library connects to the first address that takes the TCP connect, as it would
        // for the host's own lookup; the connect, the TLS handshake and the CONNACK go on in
        // the loop, within the limit.
        // A broker takes one CONNECT a second per client id (AWS IoT Core throttles the rest).
        while (Clock::now() < lastConnect_ + connectSpacing) {
            step(lastConnect_ + connectSpacing, stopFd, stopped);
            if (stopped && *stopped) return Error("stopped while connecting");
        }
        lastConnect_ = Clock::now();
        int rc = MOSQ_ERR_NO_CONN;
        for (const std::string& ip : numeric) {
            rc = mosquitto_connect_async(mosq_, ip.c_str(), address.port, static_cast<int>(settings_.keepAlive.count()));
            if (rc == MOSQ_ERR_SUCCESS) break;
        }
        if (rc != MOSQ_ERR_SUCCESS) return atAddress(address, causeOf(rc));
        lastIn_ = lastOut_ = Clock::now();
        pingSent_ = {};
        connecting_ = true;
        const Error e = awaitAck(until, stopFd, stopped);
        connecting_ = false;
        if (stopped && *stopped) return e;
        // A broker that refuses 3.1.1 is asked again with 3.1.
        if (ack_ == CONNACK_REFUSED_PROTOCOL_VERSION) continue;
        return e ? atAddress(address, e.msg) : Error();
    }
    return atAddress(address, mosquitto_connack_string(ack_));
}

Error Link::awaitAck(Clock::time_point until, int stopFd, bool* stopped) {
    while (ack_ < 0) {
        const int rc = step(until, stopFd, stopped);
        if (stopped && *stopped) return Error("stopped while connecting");
        if (rc != MOSQ_ERR_SUCCESS && ack_ < 0) return Error(lostCause_.empty() ? causeOf(rc) : lostCause_);
        if (ack_ < 0 && mosquitto_socket(mosq_) < 0) return Error(lostCause_.empty() ? "connection lost" : lostCause_);
        // The socket of a failed attempt is closed by the next one, and not watched till then.
        if (ack_ < 0 && Clock::now() >= until) {
            return Error(fmt::format("no answer from the broker within {}", inSeconds(settings_.connectLimit)));
        }
    }
    if (ack_ != 0) return Error(mosquitto_connack_string(ack_));
    return {};
}
