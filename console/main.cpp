// edge-console: the cloud side of the demo on a terminal. It shows what a device publishes
// (heartbeats, health, application reports, answers) as readable lines, and sends the commands
// typed at it. The broker password comes from the environment (EDGE_CONSOLE_PASSWORD), never
// from the command line, where every user of the machine could read it.

#include <mqtt/async_client.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "format.hpp"
#include "foundation/options.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> interrupted{false};

struct Inbox {
    std::mutex m;
    std::deque<std::pair<std::string, std::string>> messages;
    bool connected = false;
    bool connectionChanged = false;
};

std::string clock() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

void say(const std::string& text) {
    std::cout << clock() << ' ' << text << std::endl;
}

// Health and application reports arrive every two seconds from each device: in quiet mode a
// report is shown every 10 s, and an application report at once when its applications change.
struct Throttle {
    bool quiet = true;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> last;

    bool show(const std::string& topic, const std::string& payload) {
        const auto t = console::splitTopic(topic);
        if (!t || (t->kind != "health" && t->kind != "apps/health")) return true;
        const std::string sig = t->kind == "apps/health" ? console::appsSignature(payload) : "";
        const auto now = std::chrono::steady_clock::now();
        auto it = last.find(topic);
        const bool due = !quiet || it == last.end() || now - it->second.first >= 10s || it->second.second != sig;
        if (due) last[topic] = {now, sig};
        return due;
    }
};

struct Console {
    console::Target target;
    Inbox inbox;
    Throttle throttle;
    std::string pendingProject;  // the project a sent change moves the device to
    int sent = 0;

    void drain() {
        std::deque<std::pair<std::string, std::string>> batch;
        bool changed = false, connected = false;
        {
            std::lock_guard lock(inbox.m);
            batch.swap(inbox.messages);
            std::swap(changed, inbox.connectionChanged);
            connected = inbox.connected;
        }
        if (changed) say(connected ? "(connected to the broker)" : "(connection to the broker lost; retrying)");
        for (const auto& [topic, payload] : batch) {
            if (throttle.show(topic, payload)) say(console::describe(topic, payload));
            followProject(topic, payload);
        }
    }

    // After a successful project change the device listens on the new project's topics.
    void followProject(const std::string& topic, const std::string& payload) {
        const auto t = console::splitTopic(topic);
        if (!t || t->kind != "register-project/response" || pendingProject.empty()) return;
        if (payload.find("\"succeed\":1") != std::string::npos) {
            target.project = pendingProject;
            say("(commands now go to project " + target.project + ")");
        }
        pendingProject.clear();
    }

    bool handleLine(mqtt::async_client& client, const std::string& line) {
        const std::string requestId = "console-" + std::to_string(++sent);
        const console::Parsed p = console::parseLine(line, target, requestId);
        if (!p.reply.empty()) std::cout << p.reply << std::endl;
        if (p.quiet) {
            throttle.quiet = *p.quiet;
            say(throttle.quiet ? "(reports every 10 s)" : "(every report)");
        }
        if (p.send) {
            const std::string topic = "ovracloud/" + target.project + "/" + target.asset + "/tavik/" + p.send->kind;
            if (!p.send->projectAfter.empty()) pendingProject = p.send->projectAfter;
            try {
                client.publish(topic, p.send->payload, 0, false)->wait_for(5s);
            } catch (const mqtt::exception& e) {
                say(std::string("(not sent: ") + e.what() + ")");
            }
        }
        return !p.quit;
    }
};

std::string usage() {
    return "edge-console: the demo's cloud side. Reads commands from standard input; 'help' lists them.\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string broker = "tcp://127.0.0.1:18830", user = "ovra";
    Console c;
    c.target.project = "demo-project";
    c.target.asset = "demo-asset";
    std::vector<std::string> args(argv + 1, argv + argc);
    const OptionsResult r = parseOptions(
        "edge-console", args,
        {{"broker", "broker address", &broker},
         {"user", "broker user (the password is read from EDGE_CONSOLE_PASSWORD)", &user},
         {"project", "the device's project code", &c.target.project},
         {"asset", "the device's asset code", &c.target.asset},
         {"sample", "address of the sample application's archive", &c.target.sampleUrl},
         {"sample-sha256", "SHA-256 of the sample application's archive, which deploy pins", &c.target.sampleSha256},
         {"certs", "address under which the projects' key and certificate are served", &c.target.certsUrl}});
    if (r.outcome != OptionsOutcome::Ok) {
        std::cerr << usage() << r.message;
        return r.outcome == OptionsOutcome::Help ? 0 : 2;
    }
    const char* password = std::getenv("EDGE_CONSOLE_PASSWORD");

    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });

    mqtt::async_client client(broker, "");
    auto builder = mqtt::connect_options_builder()
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .clean_session(true)
                       .keep_alive_interval(10s)
                       .automatic_reconnect(1s, 4s);
    if (!user.empty()) builder.user_name(user).password(password ? password : "");
    Inbox& inbox = c.inbox;
    client.set_connected_handler([&](const std::string&) {
        {
            std::lock_guard lock(inbox.m);
            inbox.connected = inbox.connectionChanged = true;
        }
        client.subscribe("ovracloud/#", 0);  // the clean session dropped it
    });
    client.set_connection_lost_handler([&](const std::string&) {
        std::lock_guard lock(inbox.m);
        inbox.connected = false;
        inbox.connectionChanged = true;
    });
    client.set_message_callback([&](mqtt::const_message_ptr msg) {
        std::lock_guard lock(inbox.m);
        inbox.messages.emplace_back(msg->get_topic(), msg->to_string());
    });
    try {
        client.connect(builder.finalize())->wait_for(10s);
    } catch (const mqtt::exception& e) {
        std::cerr << "edge-console: cannot connect to " << broker << ": " << e.what() << "\n";
        return 1;
    }

    say("cloud console for " + c.target.project + "/" + c.target.asset + " ('help' lists the commands)");
    bool stdinOpen = true;
    std::string pending;
    while (!interrupted) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = stdinOpen ? poll(&in, 1, 100) : (std::this_thread::sleep_for(100ms), 0);
        c.drain();
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdinOpen = false;  // no more input (not a terminal): keep showing until a signal
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!c.handleLine(client, line)) interrupted = true;
        }
    }
    c.drain();
    try {
        client.disconnect(250)->wait_for(2s);
    } catch (const mqtt::exception&) {
    }
    return 0;
}
