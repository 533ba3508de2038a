#pragma once
// Records of the health agent: the start-up record and the full samples kept in the inspector
// file, written with their field names as JSON member names, in field order.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/startup.hpp"

namespace healthType {

// The start-up record of edge-vitals.
using HealthService = ServiceRecord;

using Time = std::chrono::system_clock::time_point;

struct NodeCpu {
    double Cpu = 0;          // machine CPU busy percentage over one second
    std::int64_t Total = 0;  // logical processors
    std::chrono::system_clock::time_point Time;
};

struct NodeMem {
    double Mem = 0;     // used memory percentage
    std::string Total;  // total memory in GB, five decimals
    std::chrono::system_clock::time_point Time;
};

struct ProcInfo {
    std::string Id;
    float Cpu = 0;        // lifetime CPU percentage ÷ logical processors
    float Memory = 0;     // resident memory as a percentage of total memory
    std::string Context;  // process name
    std::chrono::system_clock::time_point Time;
};

struct DiskInfo {
    std::string Name;       // device or source
    std::string Totalsize;  // byte-size text
    double Used = 0;        // GiB used, plus 0.000001
    std::string UsedPercent;
    std::string Mountpoint;
    std::chrono::system_clock::time_point Time;
};

struct NetInfo {
    std::int64_t Index = 0;
    std::string Name;
    std::string Address;
    std::int64_t Mtu = 0;
    std::vector<std::uint8_t> HardwareAddr;  // empty: none (written as null)
    std::chrono::system_clock::time_point Time;
};

struct SerialInfo {
    std::string Index;
    std::string Uart;
    std::string Port;
    std::int64_t Irq = 0;
    std::int64_t Tx = 0;  // -1 when the kernel printed none
    std::int64_t Rx = 0;
    std::chrono::system_clock::time_point Time;
};

json::Value toJson(const NodeCpu& r);
json::Value toJson(const NodeMem& r);
json::Value toJson(const ProcInfo& r);
json::Value toJson(const DiskInfo& r);
json::Value toJson(const NetInfo& r);
json::Value toJson(const SerialInfo& r);

template <class R>
json::Value toJson(const std::vector<R>& records) {
    json::Array list;
    list.reserve(records.size());
    for (const R& r : records) list.push_back(toJson(r));
    return list;
}

// "2024-05-02T10:11:12.345678901+09:00": local time, fraction without trailing zeros (left out
// when zero), "Z" for a zero offset.
std::string timeText(Time t);

// Shortest text that reads back as the same 32-bit float, in the suite's number form; a
// NaN or an infinity stays a double so that encoding refuses it.
json::Value float32(float f);

std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace healthType
