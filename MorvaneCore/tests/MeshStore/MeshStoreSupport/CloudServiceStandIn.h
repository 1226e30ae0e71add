#pragma once

// The cloud services' stand-in (standins/cloud_standin.mjs) run for a test: the push relay and
// the runner pool's control plane on 127.0.0.1, recording every request. The test scripts its
// answers and reads what it saw through `command`; the script's header lists the commands.
// Destruction ends the process (SIGTERM, then SIGKILL after two seconds).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

class CloudServiceStandIn {
public:
    // Throws std::runtime_error when node is missing or the stand-in reports no port in time.
    static std::unique_ptr<CloudServiceStandIn> start();
    ~CloudServiceStandIn();
    CloudServiceStandIn(const CloudServiceStandIn&) = delete;
    CloudServiceStandIn& operator=(const CloudServiceStandIn&) = delete;

    // "http://127.0.0.1:<port>".
    std::string baseURL() const;

    // Sends one command and returns the answer object; throws std::runtime_error when it
    // answers {"ok":false} or not within ten seconds.
    JSONValue command(const JSONValue& request);

    // The next `count` requests to `path` get this status and body (sent as is).
    void respond(const std::string& path, int status, const std::string& body, int count = 1);
    // The same with a body of any bytes (text that is no UTF-8, say).
    void respondBytes(const std::string& path, int status, const std::vector<std::uint8_t>& body);
    // The next `count` requests to `path` get no HTTP answer: the connection is closed.
    void respondWithoutHTTP(const std::string& path, int count = 1);
    // The next request to `path` is answered as usual, `delay` late.
    void delay(const std::string& path, std::chrono::milliseconds delay);
    // Every bearer issued so far is refused from now on.
    void revokeAll();

    // Makes the pool the test's own, holding these instances (objects with "instanceId"; the
    // fields they leave out take defaults, a "booting" state among them): from now on the
    // status lists exactly its instances, each provision adds a booting one, and an instance's
    // pairing answers 503 until `setInstance` gives it a code.
    void scriptPool(const std::vector<JSONValue>& instances = {});
    // Adds or changes one instance of the test's pool: the members of `fields` replace its own,
    // and a "pairingCode" member is the text its pairing answers from now on.
    void setInstance(const std::string& instanceID, const JSONValue& fields);
    // The instances the status lists now.
    std::vector<JSONValue> poolInstances();

    // The requests received (all, or those to `path`), each {method, path, query, body, and
    // authorization and contentType when sent}.
    std::vector<JSONValue> requests(const std::string& path = {});
    // The request bodies to `path`, parsed.
    std::vector<JSONValue> bodies(const std::string& path);

private:
    CloudServiceStandIn() = default;
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdinFD_ = -1;
    int stdoutFD_ = -1;
    std::string buffered_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
};

// A member's text, or empty when it is missing or not text.
std::string cloudStandInText(const JSONValue& value, std::string_view key);

} // namespace morvane::testing
