#include "healthType.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace healthType {

std::string timeText(Time t) {
    const auto since = t.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm local{};
    ::localtime_r(&whole, &local);

    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (nanos != 0) {
        std::string fraction = fmt::format("{:09}", nanos);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    const long offset = local.tm_gmtoff;
    if (offset == 0) return text + "Z";
    const long minutes = std::labs(offset) / 60;
    return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

json::Value float32(float f) {
    if (!std::isfinite(f)) return static_cast<double>(f);
    const float a = std::fabs(f);
    const bool exponent = a != 0 && (a < 1e-6f || a >= 1e21f);
    char buf[64];
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, f, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    if (ec != std::errc()) return static_cast<double>(f);
    std::string text(buf, end);
    // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
    if (auto e = text.find("e-0"); e != std::string::npos) text.erase(e + 2, 1);
    return json::Number{std::move(text)};
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += n > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

json::Value toJson(const NodeCpu& r) {
    return json::Record{{"Cpu", r.Cpu}, {"Total", r.Total}, {"Time", timeText(r.Time)}};
}

json::Value toJson(const NodeMem& r) {
    return json::Record{{"Mem", r.Mem}, {"Total", r.Total}, {"Time", timeText(r.Time)}};
}

json::Value toJson(const ProcInfo& r) {
    return json::Record{{"Id", r.Id},
                        {"Cpu", float32(r.Cpu)},
                        {"Memory", float32(r.Memory)},
                        {"Context", r.Context},
                        {"Time", timeText(r.Time)}};
}

json::Value toJson(const DiskInfo& r) {
    return json::Record{{"Name", r.Name},
                        {"Totalsize", r.Totalsize},
                        {"Used", r.Used},
                        {"UsedPercent", r.UsedPercent},
                        {"Mountpoint", r.Mountpoint},
                        {"Time", timeText(r.Time)}};
}

json::Value toJson(const NetInfo& r) {
    return json::Record{{"Index", r.Index},
                        {"Name", r.Name},
                        {"Address", r.Address},
                        {"Mtu", r.Mtu},
                        {"HardwareAddr", r.HardwareAddr.empty() ? json::Value() : json::Value(base64(r.HardwareAddr))},
                        {"Time", timeText(r.Time)}};
}

json::Value toJson(const SerialInfo& r) {
    return json::Record{{"Index", r.Index}, {"Uart", r.Uart}, {"Port", r.Port},          {"Irq", r.Irq},
                        {"Tx", r.Tx},       {"Rx", r.Rx},     {"Time", timeText(r.Time)}};
}

}  // namespace healthType
