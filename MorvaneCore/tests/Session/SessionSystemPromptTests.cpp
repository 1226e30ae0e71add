/*
 * Checks the text that is added to an agent's system prompt and the settings value that feeds one
 * of its sentences. Most guidance tests follow one path: grants and services become a set of
 * offered tools, the set becomes guidance text, and the text is split into paragraphs that are
 * matched by their opening or closing words. Later tests cover the shared trunk text, the choice
 * of an orchestration role, and how the pieces are joined into one prompt. The helpers at the top
 * hold no state, so the tests do not depend on each other. Much of the wording is compared
 * literally, so editing a prompt usually means editing its expectation here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Backends/BackendTestSupport.h"
#include "MorvaneCore/Approval/MCPToolCatalogue.h"
#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Session/SessionSystemPrompt.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {
namespace {

using OrchestrationMode::Role;
namespace Prompt = SessionSystemPrompt;

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Whether the text names the tool: its bare name not run on into a longer name
// ("mac_vm_computer" in "mac_vm_computer_batch" does not count).
bool namesTool(const std::string& text, std::string_view tool) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold for the bytes of a dash or curly quote in the text.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // The search goes on one character after a rejected match, so a longer name does not hide a
    // later real mention. In "mac_vm_computer_batch and mac_vm_computer" the match at 0 is
    // followed by an underscore and rejected, and the one at 26 ends the text and counts.
    for (std::size_t at = text.find(tool); at != std::string::npos; at = text.find(tool, at + 1)) {
        // A match at the very start has no character before it, and one at the very end has none
        // after it; the bounds tests come first so neither index leaves the string.
        const bool before = at > 0 && word(text[at - 1]);
        const std::size_t end = at + tool.size();
        const bool after = end < text.size() && word(text[end]);
        if (!before && !after) return true;
    }
    return false;
}

// Splits at blank lines and always returns at least one piece, so back() has an element even for
// an empty text. For "a\n\nb" the break is found at 1, "a" is stored, the next piece starts at 3
// and the tail "b" is added after the loop. A third newline in a row stays at the head of the next
// piece.
std::vector<std::string> paragraphs(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", start)) {
        out.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    out.push_back(text.substr(start));
    return out;
}

// Uses a tool's enumerator value as its position in the set, the same mapping the loop over
// mcpToolCount relies on. Naming a tool twice changes nothing.
MCPToolSet set(std::initializer_list<MCPTool> tools) {
    MCPToolSet out;
    for (MCPTool tool : tools)
        out.set(static_cast<std::size_t>(tool));
    return out;
}

// The six flags are matched by position alone, so two swapped arguments would still compile.
// Fields not assigned here keep what testing::noTools() gives them.
RunToolAccess grants(bool hostExec, bool macExec, bool macComputer, bool linuxExec, bool linuxComputer,
                     bool containers) {
    RunToolAccess tools = testing::noTools();
    tools.allowHostExec = hostExec;
    tools.allowMacVMExec = macExec;
    tools.allowMacVMComputer = macComputer;
    tools.allowLinuxVMExec = linuxExec;
    tools.allowLinuxVMComputer = linuxComputer;
    tools.allowAgentContainers = containers;
    return tools;
}

// A grant alone does not offer a guest or container tool; the service behind it must be there too.
// These three sets let the same grants give different offers.
constexpr ToolServices allServices{.conflictCoordinator = true, .vmManager = true, .containerManager = true};
constexpr ToolServices noGuests{.conflictCoordinator = true, .vmManager = false, .containerManager = true};
constexpr ToolServices noServices{
    .conflictCoordinator = false, .vmManager = false, .containerManager = false};

// The opening words of each paragraph the guidance may hold.
constexpr std::string_view containerOnly = "Build environment: you are running inside a Linux container "
                                           "sandbox, not on the Linux host machine.";
// These are compared with starts_with, so the rest of a paragraph may be reworded freely, but a
// change to its first words must be repeated here.
constexpr std::string_view macExecOpening = "You also have a `mac_vm_exec` tool";
constexpr std::string_view macComputerOpening = "You can also SEE and OPERATE the macOS VM's screen";
constexpr std::string_view macControlOpening = "You can manage that macOS VM's lifecycle";
constexpr std::string_view containersOpening = "You can spin up your OWN throwaway Linux containers";
constexpr std::string_view linuxExecOpening = "You also have a `linux_vm_exec` tool";
constexpr std::string_view linuxComputerOpening = "You can also SEE and OPERATE the Linux VM's screen";
constexpr std::string_view linuxControlOpening = "You can manage that Linux VM's lifecycle";
constexpr std::string_view choiceOpening = "Choosing where to run work";

TEST(SessionSystemPrompt, GuidanceNamesOnlyOfferedToolsAndDescribesTheLinuxHost) {
    struct Row {
        std::string name;
        MCPToolSet offered;
        bool hostVariant;
        // An empty list means that the text stops after the build environment.
        std::vector<std::string_view> openings; // after the build environment, in order
    };
    // The control paragraph comes with either the exec or the screen tool of its guest. The
    // paragraph on choosing a place appears in the rows that offer a guest's exec tool, and not
    // for a screen or containers alone. Host commands need none of the services, so the row with
    // noServices still expects the host variant.
    const Row rows[] = {
        {"container, every grant off", {}, false, {}},
        {"container with host commands",
         offeredTools(grants(true, false, false, false, false, false), allServices),
         true,
         {}},
        {"agent containers, no host",
         offeredTools(grants(false, false, false, false, false, true), allServices),
         false,
         {containersOpening}},
        {"macOS guest, exec and screen",
         offeredTools(grants(true, true, true, false, false, false), allServices),
         true,
         {macExecOpening, macComputerOpening, macControlOpening, choiceOpening}},
        {"macOS screen without exec",
         offeredTools(grants(false, false, true, false, false, false), allServices),
         false,
         {macComputerOpening, macControlOpening}},
        {"Linux guest exec only",
         offeredTools(grants(false, false, false, true, false, false), allServices),
         false,
         {linuxExecOpening, linuxControlOpening, choiceOpening}},
        {"Linux screen without the macOS one",
         offeredTools(grants(false, false, false, true, true, true), allServices),
         false,
         {containersOpening, linuxExecOpening, linuxComputerOpening, linuxControlOpening, choiceOpening}},
        {"everything",
         offeredTools(grants(true, true, true, true, true, true), allServices),
         true,
         {macExecOpening, macComputerOpening, macControlOpening, containersOpening, linuxExecOpening,
          linuxComputerOpening, linuxControlOpening, choiceOpening}},
        // Granted, but no VM manager or container manager serves them: nothing to tell.
        {"guests granted without a VM manager",
         offeredTools(grants(true, true, true, true, true, true), noServices),
         true,
         {}},
        {"guests granted, containers served",
         offeredTools(grants(false, true, true, true, true, true), noGuests),
         false,
         {containersOpening}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = Prompt::sandboxBuildGuidance(row.offered, ComputerUseVMType::linux, 2);
        const std::vector<std::string> pieces = paragraphs(text);

        // The build environment: the host variant has its own three paragraphs.
        const std::size_t environmentParagraphs = row.hostVariant ? 3 : 1;
        // This has to be an ASSERT, since the checks below index into pieces and would run past
        // its end if paragraphs were missing. The "everything" row needs 3 + 8 = 11 paragraphs,
        // and "macOS screen without exec" needs 1 + 2 = 3.
        ASSERT_EQ(pieces.size(), environmentParagraphs + row.openings.size()) << text;
        // The closing full stop is cut off before comparing, so the sentence may go on after
        // "machine" and still match.
        EXPECT_TRUE(pieces[0].starts_with(containerOnly.substr(0, containerOnly.size() - 1))) << pieces[0];
        for (std::size_t i = 0; i < row.openings.size(); ++i)
            EXPECT_TRUE(pieces[environmentParagraphs + i].starts_with(row.openings[i]))
                << pieces[environmentParagraphs + i];

        // The host it describes is the one it runs on.
        EXPECT_FALSE(contains(text, "macOS host"));
        // These phrases fit a macOS host only and must be missing from both variants, even when a
        // macOS guest is offered.
        EXPECT_FALSE(contains(text, "Swift and Xcode live"));
        EXPECT_FALSE(contains(text, "which invoke swift"));
        EXPECT_TRUE(contains(text, "the Linux host"));
        // Comparing with the flag checks both directions: the sentence must be there in one
        // variant and must be missing in the other, so the text can never say both that host
        // execution exists and that it is disabled.
        EXPECT_EQ(contains(text, "A `host_exec` tool runs a command on the Linux host"), row.hostVariant);
        EXPECT_EQ(contains(text, "Host execution is disabled for this session"), !row.hostVariant);

        // Every tool named is one the run is offered ("approve", the permission prompt's tool, is
        // also a plain word of the text).
        for (std::size_t i = 0; i < mcpToolCount; ++i) {
            // Walks the tools by number, so one added to the enum later is checked here without a
            // change, as long as the values run from 0 without gaps.
            const auto tool = static_cast<MCPTool>(i);
            if (tool != MCPTool::approve && !offers(row.offered, tool))
                EXPECT_FALSE(namesTool(text, mcpToolName(tool))) << mcpToolName(tool) << " is not offered";
        }
        // The converse check, limited to tools this guidance is meant to explain. Others, such as
        // the orchestration tools, may be offered without being mentioned, so they are left out of
        // the list.
        for (MCPTool tool :
             {MCPTool::hostExec, MCPTool::macVMExec, MCPTool::macVMComputer, MCPTool::macVMComputerBatch,
              MCPTool::macVMOperator, MCPTool::macVMClearNotifications, MCPTool::macVMControl,
              MCPTool::linuxContainer, MCPTool::linuxVMExec, MCPTool::linuxVMComputer,
              MCPTool::linuxVMComputerBatch, MCPTool::linuxVMControl})
            if (offers(row.offered, tool))
                EXPECT_TRUE(namesTool(text, mcpToolName(tool)))
                    << mcpToolName(tool) << " is offered but untold";
    }
}

// The Linux VM's paragraph says of its network what the tool's own description says: out through
// a NAT by default, none when the user isolated it.
TEST(SessionSystemPrompt, TheLinuxVMParagraphSaysWhetherTheVMHasANetwork) {
    for (const bool isolated : {false, true}) {
        SCOPED_TRACE(isolated);
        // Offering linuxVMExec alone is enough to bring in the paragraph under test. The last
        // argument is the isolation setting, which the other tests here leave at its default.
        const std::string text =
            Prompt::sandboxBuildGuidance(set({MCPTool::linuxVMExec}), ComputerUseVMType::linux, 2, isolated);
        // Stays empty if no paragraph has the expected opening, in which case the ends_with check
        // below fails instead of passing unnoticed.
        std::string paragraph;
        for (const std::string& piece : paragraphs(text))
            if (piece.starts_with(linuxExecOpening)) paragraph = piece;
        EXPECT_TRUE(
            paragraph.ends_with("The first call boots the VM (a minute or two); later calls reuse it. " +
                                std::string(linuxVMNetworkSentence(isolated))))
            << paragraph;
        // Looks through the whole text, not just the one paragraph, so the opposite claim about
        // the network cannot appear elsewhere.
        EXPECT_FALSE(contains(text, linuxVMNetworkSentence(!isolated)));
    }
}

TEST(SessionSystemPrompt, AgentContainersGiveRootInTheirContainerOnlyAsTheToolsDescriptionSays) {
    const std::string text =
        Prompt::sandboxBuildGuidance(set({MCPTool::linuxContainer}), ComputerUseVMType::linux, 2);
    // With containers as the only offered tool there is no paragraph on choosing a place after
    // them, so the last paragraph is the one about containers.
    const std::string paragraph = paragraphs(text).back();
    constexpr std::string_view closing =
        "Every operation is limited to containers created by this session, so no separate approval is "
        "required — `exec` runs as root inside that container only; it is not a way around the user "
        "approval that a `sudo` or other privileged work in your main sandbox needs.";
    EXPECT_TRUE(paragraph.ends_with(closing)) << paragraph;
    // Neither phrase may appear, because each would present a container as a way round the user's
    // approval, which the closing words rule out.
    EXPECT_FALSE(contains(paragraph, "instead of waiting on an approval prompt"));
    EXPECT_FALSE(contains(paragraph, "how you get root on your own"));

    // The same words the agent reads in the tool's own description.
    MCPToolSet registered;
    registered.set(static_cast<std::size_t>(MCPTool::linuxContainer));
    const std::vector<JSONValue> entries = mcpToolCatalogue(registered);
    // One registered tool must give exactly one entry, and this is asserted first because
    // entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    const std::string* description = entries[0]["description"]->stringValue();
    // The pointer is dereferenced below, so a description that is not a string has to end the test
    // here.
    ASSERT_NE(description, nullptr);
    EXPECT_TRUE(contains(*description, closing));
}

TEST(SessionSystemPrompt, TheVMCapStandsBetweenItsTextsAndTheChoiceListsTheOfferedPlaces) {
    // Both guests' exec tools are offered but neither screens nor containers, and the cap is 2.
    // The macOS argument is what the last sentence about general computer-use tasks reflects.
    const std::string both = Prompt::sandboxBuildGuidance(
        offeredTools(grants(false, true, false, true, false, false), allServices), ComputerUseVMType::macOS,
        2);
    // When both guests are offered, the macOS text explains the cap in full and the Linux text
    // refers back to it as the same rule. Each still states the number, so both must follow the
    // argument.
    EXPECT_TRUE(contains(both, "IMPORTANT — VMs are a scarce, hard-capped resource: at most 2 can run "
                               "concurrently across ALL agents"));
    EXPECT_TRUE(contains(both, "same ops (`status`, `stop`, `suspend`, `resume`, `restart`, `kill`) acting "
                               "on your own disposable Linux VM, no approval needed. The same scarcity rule "
                               "applies: at most 2 VMs run concurrently across all agents"));
    // The places are numbered from lightest to heaviest. Containers were not granted here, so the
    // first entry says just "this container", without the `linux_container` alternative seen in
    // the next case.
    EXPECT_TRUE(paragraphs(both).back().ends_with(
        "(1) this container for ordinary build, test, and scripting; (2) a Linux VM (`linux_vm_exec`) only "
        "for Linux work a container can't do — a real kernel, systemd, or a desktop/GUI; (3) a macOS VM "
        "(`mac_vm_exec`) only for Mac-only work — Xcode, the simulators, codesign, or running/diagnosing a "
        "macOS/iOS build. Prefer a Linux VM over a macOS VM whenever the choice is open — it is lighter and "
        "boots faster. For a general computer-use task that could run on either desktop, default to the "
        "macOS VM."));

    // A cap of 7 shows that the number comes from the argument and is not fixed in the text. macOS
    // is passed as the default guest although no macOS tool is offered, and the exact comparison
    // below proves that no sentence about it slips in.
    const std::string linuxOnly = Prompt::sandboxBuildGuidance(
        offeredTools(grants(false, false, false, true, false, true), allServices), ComputerUseVMType::macOS,
        7);
    EXPECT_EQ(paragraphs(linuxOnly).back(),
              "Choosing where to run work — always pick the LIGHTEST option that can do the job, and only "
              "escalate when it genuinely can't: (1) this container (or a `linux_container` you create) for "
              "ordinary build, test, and scripting; (2) a Linux VM (`linux_vm_exec`) only for Linux work a "
              "container can't do — a real kernel, systemd, or a desktop/GUI.");
    // Without its macOS sibling the Linux control text states the cap on its own.
    EXPECT_TRUE(
        contains(linuxOnly, "VMs are a scarce, hard-capped resource: at most 7 VMs run concurrently"));
    // With no macOS text before it, a reference to "the same" rule would point at nothing.
    EXPECT_FALSE(contains(linuxOnly, "The same scarcity rule applies"));
}

TEST(SessionSystemPrompt, SharedTrunkGuidanceOnlyInTheTrunkCheckout) {
    Project project;
    project.id = ProjectID("p");
    project.rootPath = "/srv/app";
    project.defaultBranch = GitRef("main");
    const std::string trunk = project.resolvedTrunkPath();

    // Each call lacks one condition: a project, a working directory, or a directory that is the
    // trunk checkout. A chat in its own worktree gets no trunk text because its edits do not land
    // directly on the shared branch.
    EXPECT_FALSE(Prompt::skerrowSystemPrompt(std::nullopt, trunk));
    EXPECT_FALSE(Prompt::skerrowSystemPrompt(project, std::nullopt));
    EXPECT_FALSE(Prompt::skerrowSystemPrompt(project, "/srv/app/.morvane/worktrees/chat"));

    // The project has no skerrow settings yet, so the branch name in the text is the default one.
    const auto defaultTrunk = Prompt::skerrowSystemPrompt(project, trunk);
    ASSERT_TRUE(defaultTrunk);
    EXPECT_TRUE(contains(*defaultTrunk, "shared trunk checkout (branch `morvane/trunk`) that other agents"));

    ProjectSkerrow skerrow;
    skerrow.trunkBranch = "team/trunk";
    project.skerrow = skerrow;
    // Setting a trunk branch changes the name in the text, while the path taken before the change
    // still counts as the trunk checkout.
    const auto text = Prompt::skerrowSystemPrompt(project, trunk);
    ASSERT_TRUE(text);
    // Ties the result to the project's own values: the default branch comes first and the trunk
    // branch second. Swapping them would still compile, but would tell the agent that its edits
    // land on the wrong branch.
    EXPECT_EQ(*text, Prompt::skerrowVersionControlGuidance("main", "team/trunk"));
    EXPECT_TRUE(text->starts_with("Version control in this session uses skerrow"));
    EXPECT_TRUE(contains(*text, "(branch `team/trunk`)"));
    EXPECT_TRUE(contains(*text, "Your edits reach the project's real `main` branch only when the user runs "
                                "the separate \"Integrate trunk → main\" promotion"));
    EXPECT_TRUE(text->ends_with("you do not merge into `main`, push, or open a pull request to ship — just "
                                "make the edits and they land on the trunk for the user to promote."));
}

TEST(SessionSystemPrompt, RolesFollowTheToolsTheRunIsOffered) {
    // The full set a supervisor works with; one row below drops only the supervise tool from it to
    // show that the role then falls away.
    const MCPToolSet supervisorTools =
        set({MCPTool::orchestraSubagent, MCPTool::orchestraSupervise, MCPTool::orchestraReplyToWorker});
    struct Row {
        std::string name;
        MCPToolSet offered;
        bool orchestraEffort, controlProject;
        std::optional<Role> role;
    };
    // A worker is recognised by the ask-supervisor tool alone, with both flags off. A supervisor
    // needs the supervise tool, the orchestration effort and a Control project together, and three
    // rows each take away one of them. Without the tool no role is given, as its briefing would
    // tell the agent to call something it was not offered.
    const Row rows[] = {
        {"worker without an orchestration effort", set({MCPTool::orchestraAskSupervisor}), false, false,
         Role::worker},
        {"supervisor in a Control project", supervisorTools, true, true, Role::supervisor},
        {"orchestration effort outside a Control project", supervisorTools, true, false, std::nullopt},
        {"plain effort in a Control project", supervisorTools, false, true, std::nullopt},
        {"supervisor whose run lacks the supervise tool",
         set({MCPTool::orchestraSubagent, MCPTool::orchestraReplyToWorker}), true, true, std::nullopt},
        {"nothing", {}, false, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Prompt::orchestraRole(row.offered, row.orchestraEffort, row.controlProject), row.role);
    }
}

TEST(SessionSystemPrompt, PiecesJoinInOrderAndBlankOnesDrop) {
    const std::string environment = "Sandbox text.";
    const std::string trunk = "Trunk text.";
    EXPECT_EQ(Prompt::appendedSystemPrompt(std::nullopt, std::nullopt, std::nullopt), std::nullopt)
        << "absent, not empty";
    // A piece made up only of spaces, tabs or newlines counts as missing, and when none is left
    // the result is absent, so a caller can leave the prompt out entirely.
    EXPECT_EQ(Prompt::appendedSystemPrompt(std::string(" \n\t"), std::string("\n"), std::nullopt),
              std::nullopt);
    EXPECT_EQ(Prompt::appendedSystemPrompt(environment, trunk, std::nullopt), "Sandbox text.\n\nTrunk text.");
    // A dropped piece takes its separator with it, so the result starts with the trunk text and
    // not with an empty paragraph. The role's text comes last.
    EXPECT_EQ(Prompt::appendedSystemPrompt(std::string("  "), trunk, Role::worker),
              trunk + "\n\n" + std::string(OrchestrationMode::workerBriefing));
    // Blankness decides only whether a piece is kept. The environment's own newline stays and the
    // two of the separator follow it, which makes three.
    EXPECT_EQ(Prompt::appendedSystemPrompt(environment + "\n", trunk, Role::supervisor),
              environment + "\n\n\n" + trunk + "\n\n" + std::string(OrchestrationMode::consentPrompt))
        << "a kept piece is used untrimmed";
    EXPECT_EQ(Prompt::appendedSystemPrompt(std::nullopt, std::nullopt, Role::supervisor),
              std::string(OrchestrationMode::consentPrompt));
}

TEST(OrchestrationModePrompts, CombineWithTheEnvironmentAndHoldTheirFixedWording) {
    // The two-part form follows the same rules: a blank environment is dropped, no role adds
    // nothing, and both together give no prompt.
    EXPECT_EQ(OrchestrationMode::combinedSystemPrompt(std::string(" \n"), std::nullopt), std::nullopt);
    EXPECT_EQ(OrchestrationMode::combinedSystemPrompt(std::string("Env."), Role::worker),
              "Env.\n\n" + std::string(OrchestrationMode::workerBriefing));
    EXPECT_EQ(OrchestrationMode::combinedSystemPrompt(std::nullopt, Role::supervisor),
              std::string(OrchestrationMode::consentPrompt));
    EXPECT_EQ(OrchestrationMode::combinedSystemPrompt(std::string("Env."), std::nullopt), "Env.");

    // Copied into a std::string because the helpers above take one.
    const std::string worker(OrchestrationMode::workerBriefing);
    const auto workerParagraphs = paragraphs(worker);
    // Asserted before the paragraphs are indexed; a blank line added to the briefing would change
    // the count and fail here.
    ASSERT_EQ(workerParagraphs.size(), 2u);
    EXPECT_TRUE(workerParagraphs[0].starts_with("You are a Morvane-managed worker subagent in an Radodedov "
                                                "(orchestration) session."));
    EXPECT_TRUE(workerParagraphs[1].ends_with("reserve questions for things that would meaningfully change "
                                              "your output."));
    EXPECT_TRUE(contains(worker, "call `morvane_ask_supervisor` with your question"));

    const std::string supervisor(OrchestrationMode::consentPrompt);
    const auto supervisorParagraphs = paragraphs(supervisor);
    ASSERT_EQ(supervisorParagraphs.size(), 5u);
    // Pieces are joined untrimmed and the role's text is the last of them, so a newline here would
    // end up at the end of the whole prompt.
    EXPECT_FALSE(supervisor.ends_with("\n"));
    EXPECT_TRUE(supervisorParagraphs[0].starts_with(
        "Radodedov (orchestration mode) is on. Your role this session is SUPERVISOR, not implementer: plan "
        "the work, delegate every substantive task to Morvane-managed worker subagents, drive them to "
        "completion, and synthesize their results — do not write code, edit files, or carry out the work "
        "yourself."));
    EXPECT_TRUE(
        contains(supervisorParagraphs[0],
                 "Standing consent: you may fan work out to parallel workers through Morvane's tools on "
                 "every substantive task without asking first."));
    EXPECT_TRUE(contains(supervisorParagraphs[0],
                         "Optimize for the most exhaustive, correct answer rather than the fastest one."));
    EXPECT_TRUE(supervisorParagraphs[1].starts_with("Delegate, don't do."));
    EXPECT_TRUE(supervisorParagraphs[2].starts_with("Drive the workers with the supervise loop."));
    EXPECT_TRUE(supervisorParagraphs[3].starts_with("Make the fan-out real, not narrated."));
    EXPECT_TRUE(supervisorParagraphs[4].starts_with("Lean on the quality patterns that fit:"));
    // The backticks are part of what is searched for, so each name must stand in the text as code
    // and cannot be matched inside a longer one.
    for (std::string_view name : {"`morvane_subagent`", "`morvane_supervise`", "`morvane_reply_to_worker`",
                                  "`worker_id`", "`AskUserQuestion`"})
        EXPECT_TRUE(contains(supervisor, name)) << name;
    // A rough band on the size in bytes that catches a section lost or pasted twice, while leaving
    // room for small edits.
    EXPECT_GT(supervisor.size(), 2400u);
    EXPECT_LT(supervisor.size(), 3200u);
}

TEST(MacVMSettingsComputerUse, OnlyExactlyMacOSChoosesTheMacOSGuest) {
    InMemorySettingsStore settings;
    // Nothing has been stored yet, so this checks the fallback used when the key is missing.
    EXPECT_EQ(MacVMSettings::defaultComputerUseVMType(settings), ComputerUseVMType::linux);
    // The comparison is exact and case matters: "macos" falls back to Linux just as a stored
    // boolean does. A value of the wrong type is treated as unset and raises no error.
    const std::pair<SettingsStore::Value, ComputerUseVMType> rows[] = {
        {SettingsStore::Value(std::string("macOS")), ComputerUseVMType::macOS},
        {SettingsStore::Value(std::string("macos")), ComputerUseVMType::linux},
        {SettingsStore::Value(std::string("linux")), ComputerUseVMType::linux},
        {SettingsStore::Value(true), ComputerUseVMType::linux},
    };
    for (const auto& [value, expected] : rows) {
        // Each pass overwrites the same key, so a row sees its own value and none from the row
        // before.
        settings.set(MacVMSettings::defaultComputerUseVMTypeKey, value);
        EXPECT_EQ(MacVMSettings::defaultComputerUseVMType(settings), expected);
    }
    EXPECT_EQ(label(ComputerUseVMType::linux), "Linux");
    EXPECT_EQ(label(ComputerUseVMType::macOS), "macOS");
}

} // namespace
} // namespace morvane
