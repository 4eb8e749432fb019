// SPDX-License-Identifier: MIT
// pcap_file.hpp - bus datagrams in pcap files that Wireshark and tcpdump
// open: written with made-up IPv4 or IPv6 and UDP headers from the sender
// and the group, and read back from such files or from tcpdump's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>

struct pcap;
struct pcap_dumper;

namespace zorvtool {

class PcapWriter {
public:
    // Creates path ("-": standard output); a run-time error when it cannot.
    explicit PcapWriter(const std::string &path);
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // One datagram from sender to group (same family), received at wall
    // time, stamped no earlier than the one before it, so that the frames
    // of a file are always in time order. Flushed at once, so that a
    // stopped recording is a whole file.
    void write(double time, const sockaddr_storage &sender, const sockaddr_storage &group,
               std::string_view payload);
    // The bytes of the file so far, its header included.
    std::size_t size() const;
    // The bytes that write() adds to the file for a payload of that length.
    static std::size_t record_size(int family, std::size_t payload);

private:
    pcap *pcap_ = nullptr;
    pcap_dumper *dumper_ = nullptr;
    uint16_t ip_id_ = 0;
    int64_t last_micros_ = 0; // the time of the last frame written
};

// One UDP datagram of a file.
struct CapturedDatagram {
    double time = 0;
    uint16_t dst_port = 0;
    std::string payload;
};

class PcapReader {
public:
    // Opens path; a usage error for a missing file or one that is not
    // pcap, or whose link type the reader does not know.
    explicit PcapReader(const std::string &path);
    ~PcapReader();
    PcapReader(const PcapReader &) = delete;
    PcapReader &operator=(const PcapReader &) = delete;

    // The next whole, unfragmented UDP datagram over IPv4 or IPv6; false
    // at the end. Other packets are counted in skipped().
    bool next(CapturedDatagram &out);
    std::size_t skipped() const { return skipped_; }

private:
    // The IP packet inside a frame of the file's link type, or empty.
    std::string_view ip_packet(std::string_view frame) const;

    pcap *pcap_ = nullptr;
    int link_ = 0;
    std::size_t skipped_ = 0;
};

} // namespace zorvtool
