#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Intelligence/GenerationSchema.h"
#include "MorvaneCore/Intelligence/LocalModelServer.h"
#include "MorvaneCore/Intelligence/LocalModelSettings.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/ModelServerStandIn.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::ModelServerReply;
using testing::ModelServerStandIn;

class LocalModelServerTest : public ::testing::Test {
protected:
    // Declared first, so that it goes last: the client's sockets belong to it.
    asio::io_context io;
    // The order of the names matters: the first is the one asked for when no model is set.
    ModelServerStandIn standIn{{"first-model", "second-model"}};
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    std::optional<std::string> environmentURL;
    std::shared_ptr<LocalModelServer> model;

    void SetUp() override {
        settings->set(LocalModelSettings::urlKey, standIn.baseURL());
        LocalModelServer::Options options;
        // Short enough to keep the test of a late list quick: that reply is held back for 1,500
        // milliseconds, five times this deadline.
        options.availabilityDeadline = std::chrono::milliseconds(300);
        // Every check asks the server: these tests are about what one check finds.
        options.availabilityLifetime = std::chrono::milliseconds(0);
        // The lambda reads environmentURL anew at each lookup, so a test can set it after the
        // model is created. Other names yield nothing, which keeps the variables of the machine
        // running the tests out of these lookups. It captures the fixture, so it must not be
        // called after the fixture is gone.
        options.environment = [this](std::string_view name) -> std::optional<std::string> {
            if (name == LocalModelSettings::urlEnvironmentVariable) return environmentURL;
            return std::nullopt;
        };
        model =
            LocalModelServer::create(settings, LocalModelServer::makeHTTPClient(io.get_executor()), options);
    }

    // Runs one coroutine on the shared loop and returns its result or rethrows its exception.
    // restart() is needed because a loop that ran out of work stays stopped, and would then run no
    // handlers for the next call. The wait ends as soon as the future is ready, not when the loop
    // is empty, so leftover handlers or open sockets do not hold a test up.
    template <class T> T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The zero timeout only polls. Waiting here would block the very thread that has to run
        // the handlers that make the future ready.
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(20));
        return future.get();
    }
};

TEST_F(LocalModelServerTest, PlainRequestIsOneExchangeWithTheServersDefaults) {
    // The blanks at both ends must come back as sent: the reply text is not trimmed.
    standIn.script(ModelServerReply::content("  A reply  "));
    EXPECT_EQ(run(model->respond("Be brief.", "Summarize this.")), "  A reply  ");

    const auto completions = standIn.completions();
    ASSERT_EQ(completions.size(), 1u);
    const auto& sent = completions[0];
    // No model name set: the first listed model is asked for.
    EXPECT_EQ(sent.model(), "first-model");
    EXPECT_EQ(sent.messageCount(), 2u);
    EXPECT_EQ(sent.message("system"), "Be brief.");
    EXPECT_EQ(sent.message("user"), "Summarize this.");
    ASSERT_TRUE(sent.has("stream"));
    EXPECT_EQ((*sent.json)["stream"]->boolValue(), false);
    // Leaving a member out, instead of sending null or a number chosen here, is what lets the
    // server's own defaults apply.
    for (const char* member :
         {"temperature", "max_tokens", "max_completion_tokens", "top_p", "response_format"})
        EXPECT_FALSE(sent.has(member)) << member;

    settings->set(LocalModelSettings::modelKey, std::string("second-model"));
    standIn.script(ModelServerReply::content("Again"));
    // Counted just before the second request, so that list requests made for the first one do not
    // enter into the comparison.
    const std::size_t listsBefore = standIn.modelsRequestCount();
    EXPECT_EQ(run(model->respond("I", "P")), "Again");
    EXPECT_EQ(standIn.completions().back().model(), "second-model");
    // A named model needs no list.
    EXPECT_EQ(standIn.modelsRequestCount(), listsBefore);
}

TEST_F(LocalModelServerTest, StructuredRequestCarriesTheSchemaAndChecksTheReply) {
    const JSONValue verdict = JSONValue::object({{"verdict", "PARTIAL"}, {"rationale", "Half of it."}});
    standIn.script(ModelServerReply::json(verdict));
    EXPECT_EQ(run(model->respond("Check it.", "The command", GenerationSchema::reasonCheckVerdict())),
              verdict);

    const auto sent = standIn.completions().at(0);
    const std::optional<JSONValue> format = sent.responseFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(*(*format)["type"]->stringValue(), "json_schema");
    EXPECT_EQ(*(*format)["json_schema"]->operator[]("name")->stringValue(), "ReasonCheckVerdict");
    EXPECT_EQ(*(*format)["json_schema"]->operator[]("schema"),
              JSONValue::parse(GenerationSchema::reasonCheckVerdict().jsonSchemaText()));
    // The body keeps the schema's property order as written.
    EXPECT_NE(sent.body.find(GenerationSchema::reasonCheckVerdict().jsonSchemaText()), std::string::npos);
    EXPECT_EQ(sent.message("system"), "Check it.");
    // The prompt comes first, and a blank line separates it from what is added after it. The added
    // text itself is not pinned here.
    EXPECT_TRUE(sent.message("user")->starts_with("The command\n\n"));

    struct Refused {
        const char* name;
        ModelServerReply reply;
    };
    // The first three rows are proper completions whose content breaks the schema. The others fail
    // earlier: the body cannot be parsed, the exchange itself fails, or the content is null. Each
    // must raise, so a caller cannot mistake a partial answer for a verdict.
    const Refused refused[] = {
        {"content that is not JSON", ModelServerReply::content("CONSISTENT: fine")},
        {"a property missing", ModelServerReply::content(R"({"verdict":"CONSISTENT"})")},
        {"a property of another type", ModelServerReply::content(R"({"verdict":1,"rationale":"x"})")},
        {"a body that is not JSON", ModelServerReply::malformed()},
        {"a server error", ModelServerReply::failure(500)},
        {"a closed connection", ModelServerReply::closeConnection()},
        {"a completion without text",
         ModelServerReply::malformed(R"({"choices":[{"message":{"content":null}}]})")},
    };
    for (const auto& c : refused) {
        standIn.script(c.reply);
        EXPECT_ANY_THROW(run(model->respond("I", "P", GenerationSchema::reasonCheckVerdict()))) << c.name;
    }
}

TEST_F(LocalModelServerTest, AvailableOnlyWhileTheModelsListAnswersInTime) {
    auto availability = std::make_shared<LocalModelAvailability>(model);
    // This call is synchronous and reports what the last check found, so it is false until a check
    // has run, even though the server is up.
    EXPECT_FALSE(availability->onDeviceModelAvailable()) << "nothing checked yet";
    EXPECT_TRUE(run(availability->refresh()));
    EXPECT_TRUE(availability->onDeviceModelAvailable());
    EXPECT_FALSE(availability->privateCloudComputeAvailable());

    struct Case {
        const char* name;
        ModelServerReply reply;
    };
    const Case absent[] = {
        {"a server error", ModelServerReply::failure(500)},
        {"not JSON", ModelServerReply::malformed("<html>")},
        {"a closed connection", ModelServerReply::closeConnection()},
        {"a list later than the deadline",
         ModelServerReply::content("").after(std::chrono::milliseconds(1500))},
    };
    for (const auto& c : absent) {
        standIn.failModels(c.reply);
        EXPECT_FALSE(run(model->isAvailable())) << c.name;
        // The model was asked directly this time, without refresh(), and the availability object
        // still shows the new result. Both read the outcome of the model's last check.
        EXPECT_FALSE(availability->onDeviceModelAvailable()) << c.name;
    }
    // The list must answer again before the empty list is tried, or the false result below would
    // say nothing about empty lists.
    standIn.restoreModels();

    // Without a model name an empty list serves nothing; with one it does.
    standIn.setModels({});
    EXPECT_FALSE(run(model->isAvailable()));
    settings->set(LocalModelSettings::modelKey, std::string("named"));
    EXPECT_TRUE(run(model->isAvailable()));
}

TEST_F(LocalModelServerTest, AReplyPastTheBoundIsNotRead) {
    // The fixture leaves this option at its default, so a default-constructed Options gives the
    // bound that applies to the model under test.
    const std::size_t bound = LocalModelServer::Options{}.maxReplyBytes;
    // Half the bound leaves room for the JSON around the text, so the whole body stays within the
    // limit. In the second reply the text alone is already one byte over it. The replies are
    // queued together and used in order.
    standIn.script(ModelServerReply::content(std::string(bound / 2, 'a')));
    standIn.script(ModelServerReply::content(std::string(bound + 1, 'a')));
    EXPECT_EQ(run(model->respond("I", "P")).size(), bound / 2);
    try {
        run(model->respond("I", "P"));
        // Reached only if no exception was thrown. An exception of another type is not caught
        // below and fails the test as well.
        ADD_FAILURE() << "a reply past the bound must raise";
    } catch (const HTTPClientError& error) {
        EXPECT_EQ(error.kind(), HTTPClientError::Kind::tooLarge) << error.what();
    }
}

TEST_F(LocalModelServerTest, ServerDownIsUnavailableAndEveryRequestFails) {
    std::string downURL;
    {
        ModelServerStandIn gone;
        downURL = gone.baseURL();
    }
    settings->set(LocalModelSettings::urlKey, downURL);
    EXPECT_FALSE(run(model->isAvailable()));
    // With a name set, no model list is needed, so the failure comes from the completion request
    // itself and not from looking up a default model.
    settings->set(LocalModelSettings::modelKey, std::string("named"));
    EXPECT_ANY_THROW(run(model->respond("I", "P")));
}

TEST_F(LocalModelServerTest, OnlyLoopbackOrTheConfirmedHTTPSURLIsUsed) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> confirmed;
        bool usable;
    };
    const Case cases[] = {
        {"loopback http", "http://127.0.0.1:8080/v1", std::nullopt, true},
        {"loopback name", "http://localhost:8080/v1/", std::nullopt, true},
        {"IPv6 loopback", "http://[::1]:8080/v1", std::nullopt, true},
        {"remote, not confirmed", "https://models.example/v1", std::nullopt, false},
        {"remote, another URL confirmed", "https://models.example/v1", "https://other.example/v1", false},
        {"remote https, confirmed", "https://models.example/v1", "https://models.example/v1/", true},
        {"remote http, even confirmed", "http://models.example/v1", "http://models.example/v1", false},
        {"a loopback-looking name", "http://127.0.0.1.models.example/v1", std::nullopt, false},
        {"a user part before a remote host", "http://127.0.0.1@models.example/v1", std::nullopt, false},
        {"not http", "file:///tmp/socket", std::nullopt, false},
        {"no scheme", "127.0.0.1:8080", std::nullopt, false},
    };
    for (const auto& c : cases) {
        settings->set(LocalModelSettings::urlKey, c.url);
        // A row without a confirmation removes the key, or the value set by an earlier row would
        // still be in force.
        if (c.confirmed)
            settings->set(LocalModelSettings::confirmedRemoteURLKey, *c.confirmed);
        else
            settings->remove(LocalModelSettings::confirmedRemoteURLKey);
        if (c.usable)
            EXPECT_NO_THROW(model->endpoint()) << c.name;
        else
            EXPECT_ANY_THROW(model->endpoint()) << c.name;
    }

    // The environment overrides the setting and meets the same rule.
    settings->remove(LocalModelSettings::confirmedRemoteURLKey);
    settings->set(LocalModelSettings::urlKey, std::string("http://127.0.0.1:1/v1"));
    environmentURL = standIn.baseURL() + "/";
    // The slash appended to the environment value is dropped, so paths joined to the base URL do
    // not get a double one.
    EXPECT_EQ(model->endpoint().baseURL, standIn.baseURL());
    EXPECT_TRUE(run(model->isAvailable()));
    environmentURL = "http://models.example/v1";
    EXPECT_ANY_THROW(model->endpoint());
    EXPECT_FALSE(run(model->isAvailable()));
    EXPECT_EQ(standIn.requests().size(), 1u) << "nothing is sent to a refused URL";
}

} // namespace
} // namespace morvane
