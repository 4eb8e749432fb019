// SPDX-License-Identifier: MIT
// The tool's pcap files: frames always in time order, and what is written
// reads back.
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pcap_file.hpp"

namespace {

sockaddr_storage ipv4(const char *address, uint16_t port)
{
    sockaddr_storage s{};
    auto *in = reinterpret_cast<sockaddr_in *>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address, &in->sin_addr);
    return s;
}

// Times of arrival as the kernel and the clock give them need not agree:
// a frame whose time is before the last one's is stamped with the last
// one's, so that no gap in the file is negative.
TEST(PcapFile, FramesAreAlwaysInTimeOrder)
{
    char path[] = "/tmp/zorv-pcap-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::vector<double> written = {1797830550.25, 1797830550.2493, 1797830550.2494,
                                         1797830551.0,  1797830549.0,    1797830551.5};
    const std::vector<double> expected = {1797830550.25, 1797830550.25, 1797830550.25,
                                          1797830551.0,  1797830551.0,  1797830551.5};
    {
        zorvtool::PcapWriter writer(path);
        for (std::size_t i = 0; i < written.size(); ++i)
            writer.write(written[i], ipv4("192.0.2.7", 40000), ipv4("239.255.77.77", 7477),
                         "frame " + std::to_string(i));
    }
    zorvtool::PcapReader reader(path);
    zorvtool::CapturedDatagram d;
    std::vector<double> read;
    while (reader.next(d)) {
        EXPECT_EQ(d.payload, "frame " + std::to_string(read.size()));
        EXPECT_EQ(d.dst_port, 7477);
        read.push_back(d.time);
    }
    unlink(path);
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_NEAR(read[i], expected[i], 1e-6) << i;
        if (i > 0) {
            EXPECT_GE(read[i], read[i - 1]) << i;
        }
    }
}

} // namespace
