#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// Something that happened to a worker, reported to its supervisor.
class OrchestraWorkerEvent {
public:
    // The worker asked its supervisor a question and waits for the reply.
    struct Question {
        SessionID workerID;
        std::string task;
        std::string question;
        friend bool operator==(const Question&, const Question&) = default;
    };
    // The worker finished with this final output.
    struct Completed {
        SessionID workerID;
        std::string task;
        std::optional<std::string> model;
        std::string output;
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    // The worker ended without a result.
    struct Failed {
        SessionID workerID;
        std::string task;
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    using Case = std::variant<Question, Completed, Failed>;

    OrchestraWorkerEvent(Case value) : value_(std::move(value)) {}

    static OrchestraWorkerEvent question(SessionID workerID, std::string task, std::string question) {
        return OrchestraWorkerEvent(Question{std::move(workerID), std::move(task), std::move(question)});
    }
    static OrchestraWorkerEvent completed(SessionID workerID, std::string task,
                                          std::optional<std::string> model, std::string output) {
        return OrchestraWorkerEvent(
            Completed{std::move(workerID), std::move(task), std::move(model), std::move(output)});
    }
    static OrchestraWorkerEvent failed(SessionID workerID, std::string task, std::string message) {
        return OrchestraWorkerEvent(Failed{std::move(workerID), std::move(task), std::move(message)});
    }

    const Case& value() const { return value_; }
    // The payload when the event is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&value_); }

    // The event's object inside a supervise result: "worker_id", "task", "kind" and the case's
    // own members.
    JSONValue jsonValue() const;

    friend bool operator==(const OrchestraWorkerEvent&, const OrchestraWorkerEvent&) = default;

private:
    Case value_;
};

} // namespace morvane
