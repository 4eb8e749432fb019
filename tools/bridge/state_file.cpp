// SPDX-License-Identifier: MIT
// state_file.cpp - the device table in a file, one object a line.
#include "state_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zorvtool {

std::vector<DeviceState> StateFile::read(std::string *why) const
{
    std::vector<DeviceState> out;
    std::ifstream in(path_);
    if (!in) {
        // A missing file is no error: *why stays as it was, and the caller gets an empty table as
        // on a first run.
        if (errno != ENOENT)
            *why = path_ + ": " + std::strerror(errno);
        return out;
    }
    // A device object is JSON written in one line: its strings escape
    // every control byte.
    std::string line;
    while (std::getline(in, line))
        if (auto d = device_from_object(line))
            out.push_back(std::move(*d));
    if (in.bad())
        *why = path_ + ": " + std::strerror(errno);
    return out;
}

bool StateFile::write(const DeviceTable &devices, std::string *why)
{
    std::string text;
    for (const auto &[addr, d] : devices.all()) {
        text += device_object(d);
        text += '\n';
    }
    // last_ starts empty, and so is the text of a table without devices; written_ makes the first
    // call write even then.
    if (written_ && text == last_)
        return true;
    std::string temporary = path_ + ".new";
    FILE *f = std::fopen(temporary.c_str(), "w");
    bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Kept before fclose, which may overwrite errno.
    int error = errno;
    // fwrite may only have filled the stdio buffer, so a full disk can show first at fclose; the
    // rename must wait for its result.
    if (f != nullptr && std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temporary.c_str(), path_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        *why = path_ + ": " + std::strerror(error);
        std::remove(temporary.c_str());
        return false;
    }
    // Remembered only after the rename: a failed write leaves last_ alone, so the next call tries
    // again.
    last_ = std::move(text);
    written_ = true;
    return true;
}

} // namespace zorvtool
