/*
 * Builds the text appended to an agent's system prompt so that it matches the tools the run is
 * offered. Constant fragments are stitched into paragraphs by sandboxBuildGuidance, which tests
 * the offered tool set before each optional piece, while skerrowSystemPrompt yields the
 * version-control text only for a session working in the project's trunk checkout. orchestraRole
 * derives a worker or supervisor role from the same tool set. appendedSystemPrompt takes an
 * environment text, a version-control text and a role, joins the two texts with a blank line and
 * passes the result on with the role. The functions here keep no mutable state, so the caller
 * decides the order and supplies the pieces.
 */
#include "MorvaneCore/Session/SessionSystemPrompt.h"

#include <vector>

#include "MorvaneCore/Approval/MCPToolCatalogue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::SessionSystemPrompt {

namespace {

// The texts are what the agent's model reads, so each stays whole; adjacent literals only keep
// the lines readable. They describe the host the system really runs on (a Linux computer) and
// name a tool only where the caller checked that the run is offered it.

constexpr std::string_view hostBuildEnvironment =
    "Build environment: you are running inside a Linux container sandbox, not on the Linux host "
    "machine. The container has Node/npm, Python 3 (python3/pip), and a C/C++ toolchain (make, gcc, "
    "g++) — use these to build and test JavaScript, Python, and C/C++ code directly. It does NOT "
    "have the host's own tools or the devices attached to the host. A `host_exec` tool runs a command "
    "on the Linux host (in this session's worktree), where those live. This is the normal, expected "
    "way to do work that needs the host itself — a tool installed only there, or a device attached "
    "to it. Use it for that: the tool is safe to call because the user approves each invocation "
    "before it runs, so calling it is never the wrong move when the task needs the host. Don't run "
    "host-only tools directly in the container — they aren't installed there and fail with "
    "\"command not found\"; run them via host_exec instead.\n\n"
    "The one thing to remember: calling host_exec IS how you request permission. The call itself "
    "surfaces the approval prompt to the user — nothing runs on the host until they approve. So when "
    "the task needs the host, just CALL host_exec. Never end your turn by asking in prose for "
    "permission or for the user to run the command themselves; that stalls the task, because the "
    "tool call is the only thing that actually asks. Give a clear `reason` on the call (the user sees "
    "it when approving) and prefer one combined command, e.g. `make && make test` (or the project's "
    "own build and test targets). If the user denies a call, adapt rather than re-requesting the "
    "same command.\n\n"
    "For everything else, the container is already equipped and faster: it builds and tests "
    "JavaScript/TypeScript, Python, and C/C++, and handles all ordinary shell, file, search, and "
    "network work — do that here rather than on the host. Skip host_exec for work the container can "
    "do, for installing software, or for `git`/`gh` (host git/gh is blocked — it bypasses the "
    "shared-trunk version control; run git in the container instead).";

// Used in place of hostBuildEnvironment when host_exec is not offered. It describes the same
// container but says plainly that nothing can run on the host, and it does not name host_exec,
// since the model would otherwise try a tool it lacks. A change to the container's toolchain has
// to be made in both texts.
constexpr std::string_view containerOnlyBuildEnvironment =
    "Build environment: you are running inside a Linux container sandbox, not on the Linux host "
    "machine. The container has Node/npm, Python 3 (python3/pip), and a C/C++ toolchain (make, gcc, "
    "g++) — use these to build and test JavaScript, Python, and C/C++ code directly. It does NOT "
    "have the host's own tools or the devices attached to the host. Host execution is disabled for "
    "this session, so nothing can run on the host: work that needs a tool installed only there, or "
    "a device attached to it, cannot be built, run, or tested here. Do not attempt host-only tools "
    "in the container — they are not installed. If a task requires the host, say so rather than "
    "guessing.";

// Stops in mid-sentence without a full stop, because the optional aside and then macVMExecClosing
// continue the same sentence. Adding punctuation or a trailing space here would break the joined
// text.
constexpr std::string_view macVMExecOpening =
    "You also have a `mac_vm_exec` tool: it runs a command inside THIS session's own isolated macOS "
    "VM (a real, disposable Mac, separate from both this container and the shared host). Use it for "
    "Mac-only work — Xcode builds, `xcrun simctl` simulator runs, running a built .app, codesign, or "
    "any true end-to-end test of a Mac/iOS build — which neither this container nor the Linux host "
    "can do; each agent gets its own VM with its own Mac toolchain, so parallel Mac builds don't "
    "contend for one machine. Your repo is available in the VM at its **original host path** (the "
    "same absolute path as on the host, so build artifacts that hardcode it resolve); virtiofs is "
    "mounted directly there, and `mac_vm_exec` runs your command *in* that directory by default — "
    "so you do NOT need to `cd` into it, and you must NOT hunt for the repo under `/Volumes/My "
    "Shared Files` (a legacy automount path; globbing it in the VM's zsh aborts the whole command). "
    "Each command must be non-interactive and exit on its own: a build/test is fine, but don't "
    "launch a server or foreground a `.app` that never returns";
// Names a second tool, so it is inserted only when mac_vm_computer is offered too. The leading
// space separates it from the opening, and leaving it out still gives a correct sentence.
constexpr std::string_view macVMExecComputerAside = " (use `mac_vm_computer` to drive a GUI)";
// Starts with a comma so that it reads on from either the opening or the aside, and ends with a
// space because an approval sentence follows directly.
constexpr std::string_view macVMExecClosing =
    ", and don't pipe a long, quiet build through `| tail` — a non-follow `tail` withholds all output "
    "until the command finishes. A command that never exits is killed after a timeout and you get "
    "its partial output plus a note back (rather than an infinite hang). ";
// One of two interchangeable starts for the approval sentence. This one compares the tool with
// host_exec and so needs that tool to be offered; neither start has end punctuation, because
// macVMExecEnd goes on with a semicolon.
constexpr std::string_view macVMExecApprovalWithHost =
    "Like host_exec, calling the tool IS how you request approval";
constexpr std::string_view macVMExecApprovalAlone = "Calling the tool IS how you request approval";
constexpr std::string_view macVMExecEnd =
    "; pass a `reason` explaining why the task needs the macOS toolchain. The first call boots the "
    "VM (a minute or two); later calls reuse it.";

// Complete in itself and without a trailing space. The optional fragments that may follow it each
// begin with their own space, so any subset of them can be appended in order without doubled or
// missing spaces.
constexpr std::string_view macVMComputerOpening =
    "You can also SEE and OPERATE the macOS VM's screen with the `mac_vm_computer` tool — use the VM "
    "as your own Mac. It's a computer-use loop: each call performs one action (screenshot, click, "
    "type, key, launch_app, …) and returns a screenshot of the VM screen, so work iteratively: "
    "screenshot → decide → act → screenshot. Reach for it to visually debug a macOS/iOS app you "
    "built (launch it and look at / click through its window), drive the Xcode or Simulator UI, or "
    "check how something renders — things a headless command can't show you. Coordinates are the "
    "screen's real pixels (target exactly what you see). When the VM's native agent is available, "
    "PREFER the semantic actions: `ax_dump` shows the frontmost app's accessibility tree (every "
    "control's role/title/value/frame with a `ref`), then act by identity with "
    "`ax_press`/`ax_set_value`/`ax_focus` — far more reliable than guessing pixel coordinates, and it "
    "keeps working even when screenshots come back blank or unavailable. Fall back to screenshot + "
    "pixel clicks when a control has no AX action or the reply says the native agent is "
    "unavailable. These actions run in the VM sandbox and are NOT individually approved, so you can "
    "move quickly. Treat this VM as entirely your own sandbox: you have free rein to do whatever gets "
    "the job done — install tools and packages, sign in to apps, change system settings and "
    "preferences, edit files, or otherwise reconfigure it however you see fit. It's a disposable "
    "clone that's reset at session end, so don't hold back or ask permission for changes inside it — "
    "just make the environment whatever you need it to be to reach your goal.";
// Contrasts the screen tool with mac_vm_exec, so it needs both tools; it is the counterpart of
// macVMExecComputerAside in the exec paragraph.
constexpr std::string_view macVMComputerWithExec =
    " Prefer `mac_vm_exec` for headless build/test; use `mac_vm_computer` when you need to look at or "
    "operate the screen.";
// Explains batching in terms of the single-action tool, which is why it is added inside the
// mac_vm_computer paragraph and not as a paragraph of its own.
constexpr std::string_view macVMComputerBatch =
    " When you have already SEEN every target and know the next few actions (e.g. close several "
    "windows by clicking each close button, or click → type → return to fill a field), fire them all "
    "at once with `mac_vm_computer_batch` instead of spending a turn per action: pass `steps`, an "
    "ordered array of the same actions `mac_vm_computer` takes; it runs them in order and returns a "
    "screenshot of the final state (set `screenshot_each_step` for one per step, `step_delay_ms` to "
    "let the UI settle, and it stops at the first failure unless you set `stop_on_error` false). "
    "Keep using the single-action `mac_vm_computer` when you need to SEE a result before choosing "
    "the next move.";
constexpr std::string_view macVMOperator =
    " If you hit a GUI step only a human can clear — a CAPTCHA, a login or two-factor prompt, an "
    "interactive OS dialog — do NOT get stuck: call `mac_vm_request_operator` to ask the USER to take "
    "the wheel. Pass `instructions` (exactly what they should do in the VM) and a `reason` (why a "
    "human is required); Morvane shows them the request and, if they accept, hands them an "
    "interactive viewer of this VM. The call blocks until they finish and returns {completed, note} "
    "— read both, then re-screenshot to confirm the state before continuing.";
constexpr std::string_view macVMClearNotifications =
    " If a notification banner or alert slides in and obstructs part of the screen — covering a "
    "control you need or hiding what you're reading — call `mac_vm_clear_notifications` to dismiss "
    "the on-screen notifications (it kills the guest's NotificationCenter, which relaunches clean); "
    "it takes no arguments and needs no approval, then re-screenshot.";

// Ends in "at most " so that the caller can append the VM cap as a number. With a cap of 2 the
// text runs "at most 2 can run concurrently across ALL agents", the rest coming from
// macVMControlClosing.
constexpr std::string_view macVMControlOpening =
    "You can manage that macOS VM's lifecycle with the `mac_vm_control` tool (one `op`): `status` "
    "reports whether it's running / suspended / stopped; `stop` powers it off and frees its RAM (the "
    "next VM command reboots it); `suspend` saves the VM's state to disk and **frees its slot** so "
    "another VM can boot in its place, and `resume` restores it from that saved state (the next VM "
    "command auto-resumes too); `restart` reboots it in place to reclaim RAM; `kill` deletes its "
    "disk clone so the next VM command boots a fresh one. These act only on your own disposable VM, "
    "so they need NO approval. IMPORTANT — VMs are a scarce, hard-capped resource: at most ";
constexpr std::string_view macVMControlClosing =
    " can run concurrently across ALL agents, so a VM you leave running idle blocks other agents "
    "(and your own later work) from booting one, and a fresh boot fails outright once the cap is "
    "hit. NEVER leave a VM running that you are not actively using — `suspend` it the moment it goes "
    "idle, even if that is in the middle of the very turn you booted it in. Do not hold it \"just in "
    "case\" while you read files, think, edit code, or run container work: those steps don't touch "
    "the Mac, so free the slot before them and resume after. Suspend is the default: it saves the "
    "VM's full state to disk, keeps all of it, and — unlike a plain freeze — frees the slot so "
    "another VM can boot. When you need the Mac again, `resume` it (or just issue any VM command, "
    "which auto-resumes) and pick up exactly where you left off; resume restores from disk, so it "
    "takes a little longer than the boot-free thaw but preserves everything. Reach for `stop` only "
    "when you're done with the Mac for a long while and want its RAM back; a later command reboots "
    "it, losing in-VM state. Suspending between uses is what keeps a slot free for other agents. The "
    "VM is also torn down for you at session end, and `restart`/`kill` reset a wedged VM "
    "mid-session.";

// The last sentences are the tool's own description's: root inside a container the agent made
// is its own business, but the text must not present the container as a way around the user's
// approval of privileged work in the main sandbox.
constexpr std::string_view agentContainers =
    "You can spin up your OWN throwaway Linux containers with the `linux_container` tool — the "
    "LIGHTEST isolation available, far cheaper than any VM. Reach for it when you want lightweight "
    "work in a clean, disposable environment kept separate from your main sandbox: trying a risky "
    "install, testing a build in a fresh checkout, or running something you don't want touching "
    "your working tree. It is a managed lifecycle — `op: \"create\"` starts a container (optionally an "
    "`image`; defaults to your own sandbox image) and returns its `name`, `op: \"exec\"` runs a "
    "`command` in that `name`, `op: \"stop\"`/`op: \"remove\"` tear it down, and `op: \"list\"` shows "
    "the ones you created. Prefer a container over a Linux VM for anything that doesn't need a real "
    "kernel, systemd, or a GUI — it covers almost all ordinary build/test/scripting work, and you "
    "should reach for it before escalating to a VM. Every operation is limited to containers created "
    "by this session, so no separate approval is required — `exec` runs as root inside that "
    "container only; it is not a way around the user approval that a `sudo` or other privileged "
    "work in your main sandbox needs.";

// Ends on "stay in this container" without a full stop, so that the linux_container aside can
// extend the phrase before linuxVMExecClosing finishes the sentence.
constexpr std::string_view linuxVMExecOpening =
    "You also have a `linux_vm_exec` tool: it runs a command inside THIS session's own isolated "
    "Linux VM — a real, disposable Linux machine with its own kernel, separate from both this "
    "container and any container you create. Use it ONLY for Linux dev work a container CANNOT do: "
    "things that need a real kernel (custom kernel modules, systemd, nested virtualization, "
    "low-level networking) or a full desktop/GUI. For ordinary build/test/scripting, stay in this "
    "container";
constexpr std::string_view linuxVMExecContainerAside = " or a `linux_container`";
// Ends with a full stop and no trailing space; the caller adds the space before the network
// sentence that follows.
constexpr std::string_view linuxVMExecClosing =
    " — the VM is heavier. Like the other tools, calling it IS how you request approval; pass a "
    "`reason` for why a container can't do this. The first call boots the VM (a minute or two); "
    "later calls reuse it.";

// Left open after "a computer-use loop" so that the comparison with mac_vm_computer can be slotted
// in when the model has that tool as well.
constexpr std::string_view linuxVMComputerOpening =
    "You can also SEE and OPERATE the Linux VM's screen with `linux_vm_computer` — a computer-use loop";
constexpr std::string_view linuxVMComputerMacAside = " like `mac_vm_computer`";
constexpr std::string_view linuxVMComputerClosing =
    " (each call performs one action and returns a screenshot): screenshot → decide → act → "
    "screenshot. Use it to drive a Linux desktop app or GUI you can't test headlessly. Pixel actions "
    "only — click/type/key/scroll/launch_app at the screen's real coordinates; the semantic `ax_*` "
    "actions are macOS-only. Actions run in the VM sandbox and are NOT individually approved. Treat "
    "this VM as entirely your own sandbox: you have free rein to do whatever gets the job done — "
    "install tools and packages, sign in to apps, change settings, edit files, or otherwise "
    "reconfigure it however you see fit. It's a disposable clone that's reset at session end, so "
    "don't hold back or ask permission for changes inside it — just make the environment whatever "
    "you need it to be to reach your goal.";
// Written to follow linuxVMComputerClosing in the same paragraph. It covers the step options more
// briefly than the macOS batch text but names the same three: screenshot_each_step, step_delay_ms
// and stop_on_error.
constexpr std::string_view linuxVMComputerBatch =
    " When you already know the next few actions from what you've seen, batch them in one call with "
    "`linux_vm_computer_batch` (pass `steps`, an ordered array of the same actions) instead of one "
    "turn per action; it returns a screenshot of the final state "
    "(`screenshot_each_step`/`step_delay_ms`/`stop_on_error` control per-step screenshots, settle "
    "delay, and failure handling).";

// The control paragraph is built from an opening that ends in an open bracket, an operations text
// that closes it and ends in "at most ", the cap, and a shared closing. The opening and the
// operations text must come from the same variant: this pair refers back to mac_vm_control, the
// other stands alone.
constexpr std::string_view linuxVMControlWithMacSibling =
    "You can manage that Linux VM's lifecycle with `linux_vm_control` — the sibling of "
    "`mac_vm_control`, same ops (";
constexpr std::string_view linuxVMControlAlone =
    "You can manage that Linux VM's lifecycle with `linux_vm_control` — ops (";
constexpr std::string_view linuxVMControlOps =
    "`status`, `stop`, `suspend`, `resume`, `restart`, `kill`) acting on your own disposable Linux "
    "VM, no approval needed. The same scarcity rule applies: at most ";
// Repeats the operation list of linuxVMControlOps but states the scarcity of VMs itself, where the
// other says "the same scarcity rule applies". A change to the operations has to be made in both
// strings.
constexpr std::string_view linuxVMControlWithoutMacSibling =
    "`status`, `stop`, `suspend`, `resume`, `restart`, `kill`) acting on your own disposable Linux "
    "VM, no approval needed. VMs are a scarce, hard-capped resource: at most ";
// Starts with " VMs" because the number comes just before it, giving for instance "at most 2 VMs
// run concurrently across all agents".
constexpr std::string_view linuxVMControlClosing =
    " VMs run concurrently across all agents, so NEVER leave one running that you aren't actively "
    "using. `suspend` it the moment it goes idle — even mid-turn, between two steps of the same "
    "task, while you read files or run container work — rather than holding it \"just in case\". "
    "That's the default: it saves the VM's state to disk and frees the slot for another VM, keeping "
    "everything. Then `resume` it (or just issue any VM command, which auto-resumes) when you come "
    "back — it restores from disk, a bit slower than a plain thaw but lossless. Reach for `stop` "
    "only when you're done for a long while and want the RAM back. It's torn down for you at session "
    "end; `restart`/`kill` reset it mid-session.";

// Builds the paragraph that ranks the places to run work from lightest to heaviest. The container
// is always the first choice, and a VM is listed only if its exec tool is offered. With both VMs
// the choices are (1) container, (2) Linux VM, (3) macOS VM; with macOS alone that VM moves up to
// (2). Called without either exec tool it would list a single choice, so the caller checks for one
// first.
std::string whereToRunWork(const MCPToolSet& offered, ComputerUseVMType defaultComputerUseVMType) {
    const bool linuxExec = offers(offered, MCPTool::linuxVMExec);
    const bool macExec = offers(offered, MCPTool::macVMExec);
    std::vector<std::string> options;
    // The linux_container mention is a bracketed part of the first choice and not a choice of its
    // own, so offering that tool does not shift the numbers of the VMs.
    std::string container = "this container";
    if (offers(offered, MCPTool::linuxContainer)) container += " (or a `linux_container` you create)";
    container += " for ordinary build, test, and scripting";
    options.push_back(std::move(container));
    // The Linux VM is pushed before the macOS VM, and this order is what ranks it as lighter.
    // Swapping the two blocks would contradict the preference sentence added below.
    if (linuxExec)
        options.emplace_back("a Linux VM (`linux_vm_exec`) only for Linux work a container can't do — a "
                             "real kernel, systemd, or a desktop/GUI");
    if (macExec)
        options.emplace_back("a macOS VM (`mac_vm_exec`) only for Mac-only work — Xcode, the "
                             "simulators, codesign, or running/diagnosing a macOS/iOS build");
    // Numbering waits until the list is complete, so the numbers have no gaps whichever tools are
    // absent. The index starts at 0, hence the added 1.
    std::vector<std::string> numbered;
    for (std::size_t i = 0; i < options.size(); ++i)
        numbered.push_back("(" + std::to_string(i + 1) + ") " + options[i]);
    std::string piece =
        "Choosing where to run work — always pick the LIGHTEST option that can do the job, and "
        "only escalate when it genuinely can't: " +
        text::joined(numbered, "; ") + ".";
    // The tie-break makes sense only when both VMs can be chosen. With one of them the default
    // desktop type has no effect on the text.
    if (linuxExec && macExec) {
        piece += " Prefer a Linux VM over a macOS VM whenever the choice is open — it is lighter and boots "
                 "faster. For a general computer-use task that could run on ";
        piece += "either desktop, default to the ";
        // The configured type enters the text through its label, between "default to the " and "
        // VM.", so the label has to read as an adjective there.
        piece += label(defaultComputerUseVMType);
        piece += " VM.";
    }
    return piece;
}

} // namespace

// Assembles the environment text paragraph by paragraph from the offered tools. The result is
// never empty, because one of the two build-environment texts always opens it. maxConcurrentVMs is
// printed in the VM control paragraphs, linuxVMIsolatedNetwork matters only when linux_vm_exec is
// offered, and defaultComputerUseVMType is used only for the closing choice of where to run work.
std::string sandboxBuildGuidance(const MCPToolSet& offered, ComputerUseVMType defaultComputerUseVMType,
                                 std::int64_t maxConcurrentVMs, bool linuxVMIsolatedNetwork) {
    const auto has = [&offered](MCPTool tool) { return offers(offered, tool); };
    const std::string cap = std::to_string(maxConcurrentVMs);
    // The one either-or choice among the paragraphs. Since it always puts text in place first,
    // paragraph() can add its blank line without checking whether anything precedes it.
    std::string text(has(MCPTool::hostExec) ? hostBuildEnvironment : containerOnlyBuildEnvironment);
    auto paragraph = [&text] { text += "\n\n"; };

    // The exec, screen and control tools are tested separately, so a run may be offered any mix of
    // them and gets just the matching paragraphs.
    if (has(MCPTool::macVMExec)) {
        paragraph();
        text += macVMExecOpening;
        if (has(MCPTool::macVMComputer)) text += macVMExecComputerAside;
        text += macVMExecClosing;
        // Depends on host_exec and not on a VM tool: the comparison is of use only if the opening
        // paragraph has already explained how host_exec asks for approval.
        text += has(MCPTool::hostExec) ? macVMExecApprovalWithHost : macVMExecApprovalAlone;
        text += macVMExecEnd;
    }
    // The batch, operator and notification texts are nested here. If one of those tools is offered
    // without mac_vm_computer, its text is left out, because each of them builds on the screen
    // loop explained in this paragraph.
    if (has(MCPTool::macVMComputer)) {
        paragraph();
        text += macVMComputerOpening;
        if (has(MCPTool::macVMExec)) text += macVMComputerWithExec;
        if (has(MCPTool::macVMComputerBatch)) text += macVMComputerBatch;
        if (has(MCPTool::macVMOperator)) text += macVMOperator;
        if (has(MCPTool::macVMClearNotifications)) text += macVMClearNotifications;
    }
    if (has(MCPTool::macVMControl)) {
        paragraph();
        text += macVMControlOpening;
        // The same cap string is reused in the Linux control paragraph, so the two paragraphs
        // cannot state different limits.
        text += cap;
        text += macVMControlClosing;
    }
    if (has(MCPTool::linuxContainer)) {
        paragraph();
        text += agentContainers;
    }
    if (has(MCPTool::linuxVMExec)) {
        paragraph();
        text += linuxVMExecOpening;
        if (has(MCPTool::linuxContainer)) text += linuxVMExecContainerAside;
        text += linuxVMExecClosing;
        // This space is needed because linuxVMExecClosing ends right at its full stop and the
        // network sentence is appended to the same paragraph.
        text += ' ';
        text += linuxVMNetworkSentence(linuxVMIsolatedNetwork);
    }
    // Follows the same pattern as the macOS screen paragraph, with the batch text nested so that
    // it appears only together with linux_vm_computer.
    if (has(MCPTool::linuxVMComputer)) {
        paragraph();
        text += linuxVMComputerOpening;
        if (has(MCPTool::macVMComputer)) text += linuxVMComputerMacAside;
        text += linuxVMComputerClosing;
        if (has(MCPTool::linuxVMComputerBatch)) text += linuxVMComputerBatch;
    }
    if (has(MCPTool::linuxVMControl)) {
        paragraph();
        // Without its macOS sibling the paragraph cannot lean on that tool's scarcity rule.
        const bool sibling = has(MCPTool::macVMControl);
        // Both selections use the same flag, which keeps the opening and the operations text in
        // matching variants. The macOS control paragraph was added earlier under the same
        // condition, so the reference to mac_vm_control points back to text the model has already
        // read.
        text += sibling ? linuxVMControlWithMacSibling : linuxVMControlAlone;
        text += sibling ? linuxVMControlOps : linuxVMControlWithoutMacSibling;
        text += cap;
        text += linuxVMControlClosing;
    }
    // Comes last because it compares places that the earlier paragraphs introduced. The screen or
    // control tools alone do not trigger it, since the choices it lists are exec tools.
    if (has(MCPTool::linuxVMExec) || has(MCPTool::macVMExec)) {
        paragraph();
        text += whereToRunWork(offered, defaultComputerUseVMType);
    }
    return text;
}

// Fills two branch names into a fixed text: trunkBranch is the shared branch the agent's directory
// is on, base is the branch the user promotes to. With "main" and "trunk" it says the checkout is
// on `trunk` and the edits reach `main` through "Integrate trunk → main". The names are inserted
// as given, and swapping the arguments would still compile, as both are string views.
std::string skerrowVersionControlGuidance(std::string_view base, std::string_view trunkBranch) {
    std::string text =
        "Version control in this session uses skerrow, which differs from the ordinary per-branch git "
        "model — keep this in mind whenever you describe or act on version control. Your working "
        "directory IS a shared trunk checkout (branch `";
    text += trunkBranch;
    text += "`) that other agents edit live and concurrently; it is NOT a private worktree or feature "
            "branch. Morvane commits each Edit/Write/MultiEdit into the trunk the instant it completes (one "
            "path-scoped commit per edit), so your work is version-controlled on its own — it is never "
            "just \"uncommitted changes in the working tree\" waiting to be saved, and you never commit it "
            "yourself: moments after each edit completes it is already a commit on the trunk. Do not run "
            "git commands that rewrite history or move the shared tree — no `commit`, `add`, `branch`, "
            "`checkout`/`switch`, `reset`, `revert`, `stash`, `merge`, `rebase`, or `clean` — because the "
            "tree is shared with other agents and your work is already committed for you, so those would "
            "clobber siblings' concurrent edits or fight the live commit machinery; read-only inspection "
            "(`git status`, `git log`, `git diff`, `git show`) is fine. Because the trunk is shared, a "
            "file you read earlier may have been changed by another agent before your next edit — when "
            "that happens you'll be told to re-read it, so don't assume an earlier read is still current. "
            "Your edits reach the project's real `";
    // The base branch is inserted three times, here, in the name of the promotion and in the
    // warning not to merge, so that the three mentions always agree.
    text += base;
    text += "` branch only when the user runs the separate \"Integrate trunk → ";
    text += base;
    text += "\" promotion (which squashes the trunk's accumulated work into one commit); you do not merge "
            "into `";
    text += base;
    text +=
        "`, push, or open a pull request to ship — just make the edits and they land on the trunk for the "
        "user to promote.";
    return text;
}

// Returns the guidance only if the session's worktree path equals the project's resolved trunk
// path. A session elsewhere, such as in a private worktree, gets nullopt, because the text tells
// the agent that its edits are committed for it and that it must not run git commit.
std::optional<std::string> skerrowSystemPrompt(const std::optional<Project>& project,
                                               const std::optional<std::string>& worktreePath) {
    // The order of the tests matters: both optionals are checked before either is dereferenced.
    // The path is compared as it stands, with no normalising done here.
    if (!project || !worktreePath || *worktreePath != project->resolvedTrunkPath()) return std::nullopt;
    // A project without skerrow settings falls back to the default trunk name. The name is held in
    // a local string that outlives the call below, which takes a view of it.
    const std::string trunkBranch =
        project->skerrow ? project->skerrow->trunkBranch : std::string(ProjectSkerrow::defaultTrunkBranch);
    return skerrowVersionControlGuidance(project->defaultBranch.value, trunkBranch);
}

// Derives the role from what the run can call. The worker test comes first and wins whatever the
// two flags say; supervisor needs both flags and the full set of supervisor tools; in other cases
// there is no role.
std::optional<OrchestrationMode::Role> orchestraRole(const MCPToolSet& offered, bool orchestraEffort,
                                                     bool controlProject) {
    // The ask-supervisor tool is enough by itself to mark a worker, so a run that is offered it
    // never becomes a supervisor, even if the supervisor tools are offered too.
    if (offers(offered, MCPTool::orchestraAskSupervisor)) return OrchestrationMode::Role::worker;
    // The supervisor's prompt drives these three tools; without them it would send the agent
    // after tools it cannot call.
    const bool supervisorTools = offers(offered, MCPTool::orchestraSubagent) &&
                                 offers(offered, MCPTool::orchestraSupervise) &&
                                 offers(offered, MCPTool::orchestraReplyToWorker);
    // All three conditions must hold. With the effort flag set in a control project but only two
    // of the three tools offered, the result is still nullopt.
    if (orchestraEffort && controlProject && supervisorTools) return OrchestrationMode::Role::supervisor;
    return std::nullopt;
}

// Joins the optional texts in a fixed order, environment before version control, and hands them
// over with the role. A missing or whitespace-only text is skipped and leaves no stray separator.
std::optional<std::string> appendedSystemPrompt(const std::optional<std::string>& environment,
                                                const std::optional<std::string>& skerrow,
                                                std::optional<OrchestrationMode::Role> role) {
    // Stays nullopt until a piece is accepted, which keeps "nothing to add" distinct from an empty
    // string in the call at the end.
    std::optional<std::string> joined;
    // Iterates over pointers so that the strings are not copied into the list. One dereference
    // gives the optional and the second gives its string.
    for (const std::optional<std::string>* piece : {&environment, &skerrow}) {
        // Trimming is used only for the emptiness test, and the piece is appended untrimmed.
        // Testing the optional first keeps the second dereference valid.
        if (!*piece || text::trimmed(**piece).empty()) continue;
        // The blank line is added only from the second accepted piece on. For the first, emplace
        // creates the empty string that the append below needs. Two texts A and B give A, a blank
        // line, then B; B alone is passed on unchanged.
        if (joined)
            joined->append("\n\n");
        else
            joined.emplace();
        joined->append(**piece);
    }
    // Called even when both texts were skipped, so a role can still be taken into account without
    // any other text.
    return OrchestrationMode::combinedSystemPrompt(joined, role);
}

} // namespace morvane::SessionSystemPrompt
