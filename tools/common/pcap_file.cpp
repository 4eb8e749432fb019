// SPDX-License-Identifier: MIT
// pcap_file.cpp - writing and reading bus datagrams as pcap, through libpcap.
#include "pcap_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include "common.hpp"
#include "saturating.hpp"

namespace zorvtool {

using zorv::shared::whole_seconds;

namespace {

// Raw IP: every packet starts with its IPv4 or IPv6 header, which is all
// that a datagram of the bus needs.
constexpr int kLinkRaw = DLT_RAW;
constexpr int kSnapLength = 262144;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
// Link types as written in files (LINKTYPE_*) where they differ by system.
constexpr int kLinkTypeRaw = 101;
constexpr int kLinkTypeIpv4 = 228;
constexpr int kLinkTypeIpv6 = 229;
constexpr int kLinkTypeLinuxSll2 = 276;

void put16(std::string &out, std::size_t at, uint16_t v)
{
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xff);
}

uint16_t get16(std::string_view in, std::size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(in[at]) << 8) |
                                 static_cast<unsigned char>(in[at + 1]));
}

// The Internet checksum's running sum of bytes, as 16-bit big-endian words.
uint32_t sum_words(std::string_view bytes, uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += get16(bytes, i);
    if (bytes.size() % 2 != 0)
        sum += static_cast<uint32_t>(static_cast<unsigned char>(bytes.back()) << 8);
    return sum;
}

uint16_t fold(uint32_t sum)
{
    while ((sum >> 16) != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    auto check = static_cast<uint16_t>(~sum & 0xffff);
    return check == 0 ? 0xffff : check;
}

std::string_view address_bytes(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        return {reinterpret_cast<const char *>(&in6->sin6_addr), 16};
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
    return {reinterpret_cast<const char *>(&in->sin_addr), 4};
}

uint16_t port_of(const sockaddr_storage &a)
{
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port
                                         : reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
}

// UDP header and payload, its checksum over the pseudo header of src, dst.
std::string udp_segment(const sockaddr_storage &src, const sockaddr_storage &dst,
                        std::string_view payload)
{
    std::string udp(kUdpHeader, '\0');
    auto length = static_cast<uint16_t>(kUdpHeader + payload.size());
    put16(udp, 0, port_of(src));
    put16(udp, 2, port_of(dst));
    put16(udp, 4, length);
    udp.append(payload);
    uint32_t sum = sum_words(address_bytes(src), sum_words(address_bytes(dst)));
    sum += IPPROTO_UDP + static_cast<uint32_t>(udp.size());
    put16(udp, 6, fold(sum_words(udp, sum)));
    return udp;
}

} // namespace

PcapWriter::PcapWriter(const std::string &path)
{
    pcap_ = pcap_open_dead(kLinkRaw, kSnapLength);
    if (pcap_ == nullptr)
        runtime_error("pcap: cannot make a capture");
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    if (dumper_ == nullptr) {
        std::string why = pcap_geterr(pcap_);
        pcap_close(pcap_);
        runtime_error("cannot write " + path + ": " + why);
    }
}

PcapWriter::~PcapWriter()
{
    pcap_dump_close(dumper_);
    pcap_close(pcap_);
}

std::size_t PcapWriter::size() const
{
    long at = pcap_dump_ftell(dumper_);
    return at < 0 ? 0 : static_cast<std::size_t>(at);
}

std::size_t PcapWriter::record_size(int family, std::size_t payload)
{
    // pcap's record header (16 bytes), then the made-up IP and UDP headers.
    return 16 + (family == AF_INET6 ? kIpv6Header : kIpv4Header) + kUdpHeader + payload;
}

void PcapWriter::write(double time, const sockaddr_storage &sender, const sockaddr_storage &group,
                       std::string_view payload)
{
    bool v6 = sender.ss_family == AF_INET6;
    std::size_t ip_header = v6 ? kIpv6Header : kIpv4Header;
    if (payload.size() > 0xffff - ip_header - kUdpHeader)
        payload = payload.substr(0, 0xffff - ip_header - kUdpHeader);
    std::string udp = udp_segment(sender, group, payload);
    std::string packet(ip_header, '\0');
    if (v6) {
        packet[0] = 0x60;
        put16(packet, 4, static_cast<uint16_t>(udp.size()));
        packet[6] = IPPROTO_UDP;
        packet[7] = 1; // hop limit
        packet.replace(8, 16, address_bytes(sender));
        packet.replace(24, 16, address_bytes(group));
    } else {
        packet[0] = 0x45;
        put16(packet, 2, static_cast<uint16_t>(kIpv4Header + udp.size()));
        put16(packet, 4, ip_id_++);
        packet[8] = 1; // time to live
        packet[9] = IPPROTO_UDP;
        packet.replace(12, 4, address_bytes(sender));
        packet.replace(16, 4, address_bytes(group));
        put16(packet, 10, fold(sum_words(packet)));
    }
    packet += udp;
    // In whole microseconds, as the file holds them, and never before the
    // frame before it: the times of arrival that the kernel gives and the
    // clock read when it gives none need not agree, and a file out of order
    // shows negative gaps (and replays with none).
    int64_t micros = std::max(whole_seconds(time * 1e6), last_micros_);
    last_micros_ = micros;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(micros / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    header.caplen = static_cast<bpf_u_int32>(packet.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &header,
              reinterpret_cast<const u_char *>(packet.data()));
    if (pcap_dump_flush(dumper_) != 0)
        runtime_error("cannot write the recording: " + std::string(std::strerror(errno)));
}

PcapReader::PcapReader(const std::string &path)
{
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_ = pcap_open_offline(path.c_str(), error);
    if (pcap_ == nullptr) {
        // libpcap names the file in some of its errors and not in others.
        std::string why = error;
        if (why.starts_with(path + ": "))
            why.erase(0, path.size() + 2);
        usage_error(path + ": " + why);
    }
    link_ = pcap_datalink(pcap_);
    switch (link_) {
    case DLT_RAW:
    case kLinkTypeRaw:
    case kLinkTypeIpv4:
    case kLinkTypeIpv6:
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case kLinkTypeLinuxSll2:
    case DLT_NULL:
    case DLT_LOOP:
        break;
    default:
        pcap_close(pcap_);
        usage_error(path + ": link type " + std::to_string(link_) +
                    " is not one that replay reads");
    }
}

PcapReader::~PcapReader() { pcap_close(pcap_); }

std::string_view PcapReader::ip_packet(std::string_view frame) const
{
    std::size_t skip = 0;
    switch (link_) {
    case DLT_EN10MB: {
        skip = 14;
        // VLAN tags, one or two, before the type.
        while (frame.size() >= skip &&
               (get16(frame, skip - 2) == 0x8100 || get16(frame, skip - 2) == 0x88a8))
            skip += 4;
        if (frame.size() < skip)
            return {};
        uint16_t type = get16(frame, skip - 2);
        if (type != 0x0800 && type != 0x86dd)
            return {};
        break;
    }
    case DLT_LINUX_SLL:
        skip = 16;
        break;
    case kLinkTypeLinuxSll2:
        skip = 20;
        break;
    case DLT_NULL:
    case DLT_LOOP:
        skip = 4;
        break;
    default:
        break;
    }
    return frame.size() < skip ? std::string_view() : frame.substr(skip);
}

namespace {

// The UDP segment inside an IP packet, or empty for anything else (other
// protocols, fragments, cut packets).
std::string_view udp_of(std::string_view ip)
{
    if (ip.empty())
        return {};
    auto version = static_cast<unsigned char>(ip[0]) >> 4;
    if (version == 4) {
        std::size_t ihl = static_cast<std::size_t>(static_cast<unsigned char>(ip[0]) & 0x0f) * 4;
        if (ip.size() < kIpv4Header || ihl < kIpv4Header || ip.size() < ihl ||
            static_cast<unsigned char>(ip[9]) != IPPROTO_UDP || (get16(ip, 6) & 0x3fff) != 0)
            return {};
        std::size_t total = get16(ip, 2);
        return ip.substr(ihl, total >= ihl ? total - ihl : 0);
    }
    if (version == 6) {
        if (ip.size() < kIpv6Header)
            return {};
        std::size_t at = kIpv6Header;
        std::size_t end = kIpv6Header + get16(ip, 4);
        auto next = static_cast<unsigned char>(ip[6]);
        // Hop-by-hop, routing and destination options may come first.
        while ((next == 0 || next == 43 || next == 60) && ip.size() >= at + 8) {
            next = static_cast<unsigned char>(ip[at]);
            at += 8 + static_cast<std::size_t>(static_cast<unsigned char>(ip[at + 1])) * 8;
        }
        if (next != IPPROTO_UDP || ip.size() < at || end < at)
            return {};
        return ip.substr(at, end - at);
    }
    return {};
}

} // namespace

bool PcapReader::next(CapturedDatagram &out)
{
    for (;;) {
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        int got = pcap_next_ex(pcap_, &header, &data);
        if (got == PCAP_ERROR_BREAK)
            return false;
        if (got == PCAP_ERROR)
            usage_error(std::string("reading the capture: ") + pcap_geterr(pcap_));
        if (got != 1)
            continue;
        std::string_view frame(reinterpret_cast<const char *>(data), header->caplen);
        std::string_view udp =
            header->caplen < header->len ? std::string_view() : udp_of(ip_packet(frame));
        if (udp.size() < kUdpHeader || get16(udp, 4) < kUdpHeader || get16(udp, 4) > udp.size()) {
            ++skipped_;
            continue;
        }
        out.time =
            static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) / 1e6;
        out.dst_port = get16(udp, 2);
        out.payload.assign(udp.substr(kUdpHeader, get16(udp, 4) - kUdpHeader));
        return true;
    }
}

} // namespace zorvtool
