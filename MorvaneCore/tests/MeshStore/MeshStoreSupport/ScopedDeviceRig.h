/*
 * Drives a Python child process as the remote device and turns its output into protocol messages.
 * Messages go to the child as lines of hex CBOR on its stdin; a reader thread collects the lines
 * it prints into `lines_`, under `mutex_`, and the test's thread searches them while the caller's
 * pump runs. `awaitWelcome` comes first, then one `exchange` at a time, since an answer is
 * recognised only by its position after the lines already there.
 */
#pragma once

// An outside device for a store's own sync host: peers/scoped_device.py pairs over the store's
// LAN listener on loopback with keys and records made by other implementations, then sends one
// message at a time. Each message is followed by a ping, so everything the host sends before the
// pong answers that message; the store's loop keeps running on the test's thread meanwhile.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/ChildStop.h"
#include "Support/SourceTree.h"

extern char** environ;

namespace morvane::testing {

inline std::string scopedDeviceHex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Two digits make one byte, so "3c0f" gives 0x3c and 0x0f; a single digit left at the end is
// ignored.
inline std::vector<std::uint8_t> scopedDeviceBytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

class ScopedDevice {
public:
    // Runs `pump` (the store's loop for a few milliseconds) until `done` holds; false on timeout.
    using Pump = std::function<bool(const std::function<bool()>& done)>;

    ScopedDevice(std::uint16_t port, const std::vector<std::uint8_t>& psk, const std::string& scope)
        : identity_(DeviceIdentity::generate()) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the parent's pipe ends out of child processes. A child holding the
        // write end of its own stdin would never see it end; the descriptors set up by dup2 below
        // do not carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string script =
            (sourceTree() / "MorvaneCore/tests/MeshStore/peers/scoped_device.py").string();
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         script,
                                         "--connect",
                                         "127.0.0.1:" + std::to_string(port),
                                         "--static",
                                         scopedDeviceHex(identity_.staticKey().rawRepresentation()),
                                         "--psk",
                                         scopedDeviceHex(psk),
                                         "--scope",
                                         scope};
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Errors join the same stream, so a Python traceback shows up in `transcript`.
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) throw std::runtime_error("posix_spawn");
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            FILE* from = ::fdopen(fd, "r");
            char buffer[1 << 16];
            std::string line;
            while (std::fgets(buffer, sizeof buffer, from)) {
                line += buffer;
                // `fgets` gives at most 65,535 characters a call, so a longer line arrives in
                // pieces: 70,000 characters and a newline come as 65,535 and 4,466. Only a
                // complete line is stored.
                if (line.empty() || line.back() != '\n') continue;
                line.pop_back();
                std::lock_guard guard(mutex_);
                lines_.push_back(std::move(line));
                line.clear();
            }
            ::fclose(from);
        });
    }
    // The order matters: closing stdin and stopping the child ends its output, which lets the
    // reader leave `fgets`. Joining first could wait for as long as the child runs.
    ~ScopedDevice() {
        if (input_ >= 0) ::close(input_);
        stopChild(pid_);
        if (reader_.joinable()) reader_.join();
    }
    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

    const DeviceIdentity& identity() const { return identity_; }

    // The welcome, once the device paired; none when the host refused it.
    std::optional<HostMsg> awaitWelcome(const Pump& pump) {
        // The pump's result is not checked, because after a timeout the search below finds no
        // welcome. The lock comes after it, as `findEvent` takes the same non-recursive mutex.
        pump([&] { return findEvent("welcome", 0) || findEvent("failed", 0) || findEvent("eof", 0); });
        std::lock_guard guard(mutex_);
        for (const std::string& line : lines_) {
            JSONValue event = JSONValue::parse(line);
            if (field(event, "event") == "welcome") return decode(field(event, "raw"));
        }
        return std::nullopt;
    }

    // What the host sent in answer to `message`; none when the device heard no pong.
    std::optional<std::vector<HostMsg>> exchange(const ClientMsg& message, const Pump& pump) {
        std::vector<std::uint8_t> bytes;
        toCBOR(message).write(bytes);
        // Taken before the write, so that a quick answer cannot land ahead of it. With 5 lines
        // stored, two `recv` at 5 and 6 and `answered` at 7 give two messages.
        const std::size_t from = lineCount();
        const std::string line = scopedDeviceHex(bytes) + "\n";
        if (::write(input_, line.data(), line.size()) != ssize_t(line.size())) return std::nullopt;
        if (!pump([&] {
                return findEvent("answered", from) || findEvent("failed", from) || findEvent("eof", from);
            }))
            return std::nullopt;
        std::vector<HostMsg> answers;
        std::lock_guard guard(mutex_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
            JSONValue event = JSONValue::parse(lines_[i]);
            const std::string kind = field(event, "event");
            // An empty list means the host sent nothing before the pong, which differs from none.
            // An event other than these two discards what was gathered.
            if (kind == "answered") return answers;
            if (kind != "recv") return std::nullopt;
            answers.push_back(decode(field(event, "raw")));
        }
        return std::nullopt;
    }

    std::string transcript() const {
        std::lock_guard guard(mutex_);
        std::string text;
        for (const std::string& line : lines_)
            text += line.substr(0, 300) + "\n";
        return text;
    }

private:
    // A missing key or a value that is not a string reads as empty, which matches no event name.
    static std::string field(const JSONValue& object, const char* key) {
        const JSONValue* value = object[key];
        const std::string* text = value ? value->stringValue() : nullptr;
        return text ? *text : std::string();
    }
    static HostMsg decode(const std::string& hex) {
        return CBORDecoder().decode<HostMsg>(scopedDeviceBytes(hex));
    }
    std::size_t lineCount() const {
        std::lock_guard guard(mutex_);
        return lines_.size();
    }
    // Searches the raw text instead of parsing, so lines that are not JSON are passed over. The
    // match includes the space after the colon, as Python's `json.dumps` writes it by default.
    bool findEvent(const char* kind, std::size_t from) const {
        std::lock_guard guard(mutex_);
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(std::string("\"event\": \"") + kind + "\"") != std::string::npos) return true;
        return false;
    }

    DeviceIdentity identity_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    // Only ever appended to, which keeps the indexes from `lineCount` valid.
    std::vector<std::string> lines_;
};

} // namespace morvane::testing
