#include "MorvaneCore/Approval/MCPToolCatalogue.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace morvane {
namespace {

// The descriptions are what the agent's model reads, so they are kept as whole texts; each is
// split into adjacent literals only to keep the lines readable.

// Shared by the single-action computer tools and their batch forms, whose steps take the same
// fields.
constexpr std::string_view macComputerActionDescription =
    R"(One of: screenshot, left_click, right_click, double_click, mouse_move, left_click_drag, type, key, )"
    R"(scroll, cursor_position, launch_app, open_browser, wait, ax_dump, ax_element_at, ax_press, )"
    R"(ax_set_value, ax_focus.)";
constexpr std::string_view macComputerTextDescription =
    R"(Text to type, a key/chord for `key`, an app name for `launch_app`, a browser name for `open_browser` )"
    R"((chrome/firefox/safari/edge), or an AX action name for `ax_press` (default AXPress).)";
constexpr std::string_view linuxComputerActionDescription =
    R"(One of: screenshot, left_click, right_click, double_click, mouse_move, left_click_drag, type, key, )"
    R"(scroll, cursor_position, launch_app, open_browser, wait.)";
constexpr std::string_view linuxComputerTextDescription =
    R"(Text to type, a key/chord for `key`, a binary name for `launch_app`, or a browser name for )"
    R"(`open_browser` (firefox/chrome) or an http(s) or file:/// URL for it to open in Firefox.)";
constexpr std::string_view axRefDescription =
    R"(Element handle from the last ax_dump/ax_element_at (for ax_press/ax_set_value/ax_focus).)";
constexpr std::string_view axValueDescription = R"(The value to write, for ax_set_value.)";

JSONValue typed(std::string_view type) {
    return JSONValue::object({{"type", type}});
}

JSONValue typed(std::string_view type, std::string_view description) {
    return JSONValue::object({{"type", type}, {"description", description}});
}

JSONValue arrayOf(JSONValue items) {
    return JSONValue::object({{"type", "array"}, {"items", std::move(items)}});
}

JSONValue arrayOf(JSONValue items, std::string_view description) {
    return JSONValue::object({{"type", "array"}, {"description", description}, {"items", std::move(items)}});
}

// `required` is left out rather than empty where nothing is required: the schemas carry only
// what each tool really constrains.
JSONObject objectSchemaMembers(JSONObject properties, std::initializer_list<std::string_view> required) {
    JSONObject schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (required.size() > 0) {
        JSONArray names;
        for (std::string_view name : required)
            names.emplace_back(name);
        schema.set("required", std::move(names));
    }
    return schema;
}

JSONValue objectSchema(JSONObject properties, std::initializer_list<std::string_view> required = {}) {
    return objectSchemaMembers(std::move(properties), required);
}

JSONValue entry(std::string_view name, std::string_view description, JSONValue inputSchema) {
    return JSONValue::object(
        {{"name", name}, {"description", description}, {"inputSchema", std::move(inputSchema)}});
}

JSONValue approveEntry() {
    return entry(
        MCPToolNames::toolName, R"(Ask the Morvane user to approve or deny a gated tool call.)",
        objectSchema(
            {{"tool_name", typed("string")}, {"input", typed("object")}, {"tool_use_id", typed("string")}},
            {"tool_name", "input"}));
}

JSONValue checkConflictEntry() {
    return entry(MCPToolNames::conflictToolName,
                 R"(Before starting a distinct task that edits files, check whether it conflicts with )"
                 R"(another currently-active Morvane agent. Pass a one-line task description and the )"
                 R"(repo-relative files/areas you expect to change. If the result says the task was )"
                 R"(deferred or cancelled, STOP and do not edit; if it says proceed (or there is no )"
                 R"(conflict), continue.)",
                 objectSchema({{"task", typed("string")}, {"files", arrayOf(typed("string"))}}, {"task"}));
}

JSONValue hostExecEntry() {
    return entry(
        MCPToolNames::hostExecToolName,
        R"(Run a command on the HOST machine (Linux), OUTSIDE this Linux sandbox — a LAST-RESORT )"
        R"(escape hatch, NOT a general-purpose tool. It exists solely for work that genuinely )"
        R"(cannot run inside the container: work that needs the host itself (a device attached to )"
        R"(it, or a tool installed only there). Before calling it )"
        R"(you must have confirmed the task is impossible in the container — which already builds )"
        R"(and tests JavaScript, Python, and C/C++ and handles all ordinary shell, file, and )"
        R"(search work. Do NOT use it for convenience, for anything that would run in the )"
        R"(container, to install software, to fetch from the network, or to run git/gh (host )"
        R"(git/gh is blocked and bypasses the shared-trunk version control — run git inside the )"
        R"(container). Pass a single shell `command`; it runs in this session's worktree on the )"
        R"(host (combine build + run into one command, e.g. "make && ./build/tool"). )"
        R"(The host shell is bash-compatible — write the command as bash, not zsh (no )"
        R"(setopt/zsh-only globs); pass shell:"zsh" only if a command genuinely needs zsh. Also )"
        R"(pass `reason`: a specific justification for why this cannot run in the container (a )"
        R"(container-runnable command is rejected, and an empty/vague reason is rejected). Returns )"
        R"({exit_code, stdout, stderr}. Every call needs explicit user approval and is NEVER )"
        R"(auto-approved, so call it only when host execution is genuinely unavoidable.)",
        objectSchema(
            {{"command", typed("string")},
             {"reason", typed("string", R"(Why this command cannot run inside the sandbox )"
                                        R"(container. If the command names an executable that also )"
                                        R"(exists on Linux, do not just restate the command — the )"
                                        R"(host need is not self-evident, so explain what )"
                                        R"(specifically makes THIS invocation require the host and why )"
                                        R"(the container cannot do it (e.g. it needs a device or a )"
                                        R"(tool that only the host has). )"
                                        R"(Required; empty or vague reasons are rejected.)")},
             {"shell", typed("string", R"(Optional: "zsh" runs this one command under /bin/zsh )"
                                       R"(instead of the default bash-compatible host shell — only )"
                                       R"(for a command that genuinely needs zsh syntax.)")}},
            {"command", "reason"}));
}

JSONValue macVMExecEntry() {
    return entry(
        MCPToolNames::macVMExecToolName,
        R"(Run a command inside this session's isolated macOS VM (Apple Virtualization) — a real, )"
        R"(disposable Mac separate from both this Linux sandbox AND the shared host. Use it for )"
        R"(macOS-only work that needs a full Mac: `xcodebuild`, `xcrun simctl` (booting/driving )"
        R"(iOS/other simulators), running a built .app, `codesign`/notarization, or any true )"
        R"(end-to-end test of a Mac/iOS build. PREFER this over `host_exec` for such work: each )"
        R"(agent gets its OWN VM with its own Mac toolchain, so parallel Mac builds don't thrash )"
        R"(the ONE shared Mac the way host_exec does (host_exec escapes onto that single shared )"
        R"(host). Do NOT use it for work the Linux container already does (JavaScript, Python, )"
        R"(C/C++, ordinary shell/file/git) — that belongs in the container. The command runs in )"
        R"(the VM, already IN the session's repo — its working directory is the repo at its )"
        R"(original absolute host path, so do NOT `cd` there yourself and do NOT look for it under )"
        R"("/Volumes/My Shared Files" (a legacy automount; globbing that path in zsh aborts the )"
        R"(command). The command must be non-interactive and exit on its own: a build/test that )"
        R"(never returns (a launched server, a foregrounded app, or a long build piped through `| )"
        R"(tail`) is terminated after a timeout and returns its partial output. Pass a single )"
        R"(shell `command` (combine build + run, e.g. "xcodebuild -scheme App test"), plus )"
        R"(`reason`: why this needs the macOS VM specifically. Returns {exit_code, stdout, )"
        R"(stderr}. Every call needs explicit user approval and is NEVER auto-approved.)",
        objectSchema({{"command", typed("string")},
                      {"reason", typed("string", R"(Why this command needs the macOS VM (a Mac-only )"
                                                 R"(toolchain: Xcode, the simulators, codesign) rather than )"
                                                 R"(the Linux container. Required; empty or vague reasons )"
                                                 R"(are rejected.)")}},
                     {"command", "reason"}));
}

JSONValue macVMClearNotificationsEntry() {
    return entry(MCPToolNames::macVMClearNotificationsToolName,
                 R"(Dismiss the macOS VM's on-screen notifications when a banner or alert is obstructing )"
                 R"(part of the screen (e.g. it's covering a control you need to click, or hiding what )"
                 R"(you're trying to read in a `mac_vm_computer` screenshot). Kills the guest's )"
                 R"(NotificationCenter — the on-screen notifications clear immediately and it relaunches )"
                 R"(clean. Takes no arguments. Acts only on your own disposable VM, so it needs NO )"
                 R"(approval. Returns {exit_code, stdout, stderr}. After calling it, take a fresh )"
                 R"(`mac_vm_computer` screenshot to confirm the view is clear.)",
                 objectSchema({}));
}

JSONValue macVMComputerEntry() {
    return entry(MCPToolNames::macVMComputerToolName,
                 R"(Drive the GUI of this session's isolated macOS VM like your own Mac — a computer-use )"
                 R"(loop for a real, disposable Mac. Use it to SEE and operate the desktop when a command )"
                 R"(isn't enough: visually debug a macOS/iOS app you built (launch it, look at its window, )"
                 R"(click through it), drive Xcode or the Simulator UI, or verify how something looks. Each )"
                 R"(call performs ONE `action` and returns a fresh screenshot of the VM screen, so work in )"
                 R"(a loop: screenshot → decide → act → screenshot. The screenshot is the full screen at )"
                 R"(its native pixels, so target `x`,`y` exactly as you see them. Pixel actions: )"
                 R"(`screenshot` (just look); `left_click`/`right_click`/`double_click` at `x`,`y`; )"
                 R"(`mouse_move` to `x`,`y`; `left_click_drag` to `x`,`y` (from the current cursor); `type` )"
                 R"(the literal `text`; `key` a chord in `text` (e.g. "cmd+s", "return", "tab", )"
                 R"("cmd+shift+4"); `scroll` with `scroll_direction`+`scroll_amount`; `launch_app` the app )"
                 R"(named in `text` (e.g. "Safari", "Xcode"); `open_browser` a browser named in `text` )"
                 R"(("chrome", "firefox", "safari", "edge"; default safari) — a predictable shortcut that )"
                 R"(finds and opens it, then waits for its window; `cursor_position`; `wait` `duration_ms` )"
                 R"((let a window open). SEMANTIC actions (preferred when available — they act on controls )"
                 R"(by identity, not coordinates, and keep working even when screenshots come back blank): )"
                 R"(`ax_dump` returns the frontmost app's accessibility tree (every control's )"
                 R"(role/title/value/frame/actions, each with a `ref`); `ax_press` a `ref` (optionally a )"
                 R"(specific AX action name in `text`); `ax_set_value` writes `value` into a `ref`'d field; )"
                 R"(`ax_focus` a `ref`; `ax_element_at` resolves the element under `x`,`y`. Convention: )"
                 R"(ax_dump → act on a ref → ax_dump again (refs go stale after the UI changes). The ax_* )"
                 R"(actions need the VM's native agent; if the reply says it's unavailable, use screenshots )"
                 R"(+ pixel actions. If screenshots come back blank or unavailable, rely on `ax_dump` — it )"
                 R"(is framebuffer-independent. This runs in the VM sandbox, so actions are NOT )"
                 R"(individually approval-gated. Treat this VM as entirely your own sandbox — you have free )"
                 R"(rein to install tools, sign in to apps, change settings, edit files, or otherwise )"
                 R"(reconfigure it however gets the job done; it's a disposable clone reset at session end, )"
                 R"(so don't hold back or ask permission for changes inside it. Prefer `mac_vm_exec` for )"
                 R"(headless build/test commands; use this when you need to look at or operate the screen.)",
                 objectSchema({{"action", typed("string", macComputerActionDescription)},
                               {"x", typed("integer")},
                               {"y", typed("integer")},
                               {"text", typed("string", macComputerTextDescription)},
                               {"ref", typed("string", axRefDescription)},
                               {"value", typed("string", axValueDescription)},
                               {"scroll_direction", typed("string")},
                               {"scroll_amount", typed("integer")},
                               {"duration_ms", typed("integer")}},
                              {"action"}));
}

JSONValue macVMComputerBatchEntry() {
    return entry(MCPToolNames::macVMComputerBatchToolName,
                 R"(Run an ORDERED SEQUENCE of macOS-VM computer-use actions in ONE call — the batch form )"
                 R"(of `mac_vm_computer`. Reach for it when you can already see every target in the last )"
                 R"(screenshot and want to fire the whole plan at once instead of spending a turn per )"
                 R"(action: e.g. close five windows by clicking each close button, or click → type → press )"
                 R"(return to fill a field. Pass `steps`: an array where each element has the SAME fields )"
                 R"(as a single `mac_vm_computer` action (`action` plus its )"
                 R"(`x`,`y`,`text`,`ref`,`value`,`scroll_direction`,`scroll_amount`,`duration_ms`), )"
                 R"(including the semantic `ax_*` verbs. The steps run top-to-bottom against this session's )"
                 R"(VM, which is booted/reused once. By default the run stops at the first failing step )"
                 R"((`stop_on_error`, default true) and only a single screenshot of the FINAL state is )"
                 R"(returned; set `screenshot_each_step` true to get a screenshot after every step, and )"
                 R"(`step_delay_ms` to pause between steps so the UI can settle (e.g. a closing window's )"
                 R"(animation). The reply lists each step's outcome in order. Like `mac_vm_computer` this )"
                 R"(runs in the VM sandbox and is NOT per-action approval-gated. Prefer the single-action )"
                 R"(`mac_vm_computer` when you need to SEE the result before deciding the next action; use )"
                 R"(this when the plan is already known.)",
                 computerBatchInputSchema(macComputerActionDescription, macComputerTextDescription, true));
}

JSONValue macVMOperatorEntry() {
    return entry(
        MCPToolNames::macVMOperatorToolName,
        R"(Ask the Morvane USER to take the wheel and operate this session's macOS VM by hand — a )"
        R"(LAST-RESORT hand-off for the rare step you cannot do yourself with `mac_vm_computer`, )"
        R"(because it genuinely requires a human: solving a CAPTCHA, completing a login / )"
        R"(two-factor prompt, accepting a one-time interactive OS dialog. Do NOT use it for )"
        R"(ordinary GUI work you can drive yourself (clicking, typing, launching apps) — that is )"
        R"(what `mac_vm_computer` is for; use this ONLY when a real person is required. When you )"
        R"(call it, Morvane shows the user a request card, and if they accept, opens an )"
        R"(interactive viewer of the VM they can click and type into, with your `instructions` )"
        R"(shown alongside. The call BLOCKS until the user finishes or declines. Pass )"
        R"(`instructions`: exactly what the user should do in the VM, specific and self-contained )"
        R"((name the window / page and the concrete action). Pass `reason`: why a human is )"
        R"(required rather than you doing it. Returns {completed, note}: `completed` is whether )"
        R"(the user says they did it, `note` is any message they left — read both, then continue )"
        R"((re-screenshot the VM to confirm state). Every call needs explicit user consent and is )"
        R"(NEVER auto-approved.)",
        objectSchema({{"instructions", typed("string", R"(What the user should do in the VM, concretely and )"
                                                       R"(self-contained (e.g. "solve the CAPTCHA in the )"
                                                       R"(Safari window, then click Continue"). Required.)")},
                      {"reason", typed("string", R"(Why this step needs a human rather than you driving the )"
                                                 R"(VM yourself. Required; empty or vague reasons are )"
                                                 R"(rejected.)")}},
                     {"instructions", "reason"}));
}

// The machine is named as this host runs it: an emulated PC booting the Debian the image recipe
// builds.
JSONValue linuxVMExecEntry(bool isolatedNetwork) {
    std::string description =
        R"(Run a command inside this session's isolated Linux VM (a QEMU virtual machine running )"
        R"(Debian 12) — a real, )"
        R"(disposable Linux machine with its own kernel, separate from both this Linux container )"
        R"(AND any `linux_container` you create. Use it ONLY for Linux dev work a container CANNOT )"
        R"(do: things that need a real kernel (custom kernel modules, systemd, nested )"
        R"(virtualization, low-level networking) or a full desktop/GUI. For ordinary )"
        R"(build/test/scripting, stay in this container or a `linux_container` — the VM is )"
        R"(heavier. Prefer this over a macOS VM whenever the choice is open (it is lighter and )"
        R"(boots faster). The command runs over the VM's vsock agent; the session's repo is shared )"
        R"(into the VM (the tool mounts it and runs there by default). )";
    description += linuxVMNetworkSentence(isolatedNetwork);
    description +=
        R"( Pass a single shell `command`, plus `reason`: why a container can't do this and it )"
        R"(needs the Linux VM. Returns {exit_code, stdout, stderr}. Every call needs explicit user )"
        R"(approval and is NEVER auto-approved.)";
    return entry(
        MCPToolNames::linuxVMExecToolName, description,
        objectSchema({{"command", typed("string")},
                      {"reason", typed("string", R"(Why this needs the Linux VM (a real kernel, systemd, or )"
                                                 R"(a desktop/GUI) rather than the container. Required; )"
                                                 R"(empty or vague reasons are rejected.)")}},
                     {"command", "reason"}));
}

// The semantic ax_* actions need the macOS guest agent, so the Linux tool has no `ref` or `value`.
JSONValue linuxVMComputerEntry() {
    return entry(MCPToolNames::linuxVMComputerToolName,
                 R"(Drive the GUI of this session's isolated Linux VM like your own Linux desktop — a )"
                 R"(computer-use loop for a real, disposable machine. Use it to SEE and operate a Linux )"
                 R"(desktop app or GUI you can't test headlessly. Each call performs ONE `action` and )"
                 R"(returns a fresh screenshot, so work in a loop: screenshot → decide → act → screenshot. )"
                 R"(The screenshot is the full screen at native pixels, so target `x`,`y` exactly as you )"
                 R"(see them. Actions: `screenshot`; `left_click`/`right_click`/`double_click` at `x`,`y`; )"
                 R"(`mouse_move` to `x`,`y`; `left_click_drag` to `x`,`y`; `type` the literal `text`; `key` )"
                 R"(a chord in `text` (e.g. "ctrl+s", "return", "tab"); `scroll` with )"
                 R"(`scroll_direction`+`scroll_amount`; `launch_app` the binary named in `text`; )"
                 R"(`open_browser` a browser named in `text` ("firefox" or "chrome"; default firefox — )"
                 R"(Firefox ships in the base), or a URL in `text` (http://, https:// or file:///) to )"
                 R"(open in Firefox — a predictable shortcut that finds and opens it in the desktop )"
                 R"(session, then waits for its window; `cursor_position`; `wait` `duration_ms`. )"
                 R"(The semantic `ax_*` actions are macOS-only and unavailable here — use pixel actions. )"
                 R"(This runs in the VM sandbox, so actions are NOT individually approval-gated. Treat this )"
                 R"(VM as entirely your own sandbox — you have free rein to install tools, sign in to apps, )"
                 R"(change settings, edit files, or otherwise reconfigure it however gets the job done; )"
                 R"(it's a disposable clone reset at session end, so don't hold back or ask permission for )"
                 R"(changes inside it.)",
                 objectSchema({{"action", typed("string", linuxComputerActionDescription)},
                               {"x", typed("integer")},
                               {"y", typed("integer")},
                               {"text", typed("string", linuxComputerTextDescription)},
                               {"scroll_direction", typed("string")},
                               {"scroll_amount", typed("integer")},
                               {"duration_ms", typed("integer")}},
                              {"action"}));
}

JSONValue linuxVMComputerBatchEntry() {
    return entry(
        MCPToolNames::linuxVMComputerBatchToolName,
        R"(Run an ORDERED SEQUENCE of Linux-VM computer-use actions in ONE call — the batch form )"
        R"(of `linux_vm_computer`. Reach for it when you can already see every target in the last )"
        R"(screenshot and want to fire the whole plan at once instead of spending a turn per )"
        R"(action (e.g. close several windows, or click → type → press return to fill a field). )"
        R"(Pass `steps`: an array where each element has the SAME fields as a single )"
        R"(`linux_vm_computer` action (`action` plus )"
        R"(`x`,`y`,`text`,`scroll_direction`,`scroll_amount`,`duration_ms`). The steps run )"
        R"(top-to-bottom against this session's VM, which is booted/reused once. By default the )"
        R"(run stops at the first failing step (`stop_on_error`, default true) and only a single )"
        R"(screenshot of the FINAL state is returned; set `screenshot_each_step` true for a )"
        R"(screenshot after every step, and `step_delay_ms` to pause between steps so the UI can )"
        R"(settle. The reply lists each step's outcome in order. Runs in the VM sandbox, NOT )"
        R"(per-action approval-gated. The semantic `ax_*` actions are macOS-only and unavailable )"
        R"(here — use pixel actions. Prefer the single-action `linux_vm_computer` when you need to )"
        R"(SEE the result before deciding the next action; use this when the plan is already )"
        R"(known.)",
        computerBatchInputSchema(linuxComputerActionDescription, linuxComputerTextDescription, false));
}

// Root inside an agent's own container is its own business, but the description must not
// present the container as a way to do privileged work without the user's approval.
JSONValue linuxContainerEntry() {
    return entry(MCPToolNames::linuxContainerToolName,
                 R"(Spin up and manage your OWN throwaway Linux containers — the LIGHTEST isolation )"
                 R"(available, far cheaper than any VM. Reach for it for lightweight work you want kept )"
                 R"(separate from your main sandbox: trying a risky install, testing a build in a fresh )"
                 R"(checkout, or running something you don't want touching your working tree. PREFER a )"
                 R"(container over a Linux VM for anything that doesn't need a real kernel, systemd, or a )"
                 R"(GUI — it covers almost all ordinary build/test/scripting. Managed lifecycle via `op`: )"
                 R"(`create` starts a container (optional `image`, defaults to your sandbox image; optional )"
                 R"(`name` label) and returns its `name`; `exec` runs a `command` (optional `workdir`) in )"
                 R"(the named container; `stop` and `remove` tear it down; `list` returns the containers )"
                 R"(you created. Every operation is limited to containers created by this session, so no )"
                 R"(separate approval is required — `exec` runs as root inside that container only; it is )"
                 R"(not a way around the user approval that a `sudo` or other privileged work in your main )"
                 R"(sandbox needs. Returns {ok, name, names, message} or, for `exec`, {exit_code, stdout, )"
                 R"(stderr}.)",
                 objectSchema({{"op", typed("string", R"(One of: create, exec, stop, remove, list.)")},
                               {"name", typed("string",
                                              R"(The container to act on (exec/stop/remove), or an optional )"
                                              R"(label for create.)")},
                               {"image", typed("string", R"(For create: the OCI image; omit for your own )"
                                                         R"(sandbox image.)")},
                               {"command", typed("string", R"(For exec: the shell command to run.)")},
                               {"workdir", typed("string", R"(For exec: the working directory inside the )"
                                                           R"(container.)")},
                               {"reason", typed("string", R"(Optional legacy context for the container )"
                                                          R"(operation.)")}},
                              {"op"}));
}

// With a supervise handler the worker runs in the background and reports through
// `morvane_supervise`; without one the call itself has to wait for the worker's report. The
// entry claims no read-only hint: a worker edits files and runs commands.
JSONValue orchestraSubagentEntry(bool supervised) {
    constexpr std::string_view backgroundDescription =
        R"(Spawn a Morvane-managed worker subagent for Radodedov. Use this instead of native Task/Agent )"
        R"(tools: Morvane creates an ordinary observed session for the worker, applies the user's )"
        R"(configured worker model, and routes it through Morvane Control/sandboxing, tracking its )"
        R"(transcript and approvals. NON-BLOCKING: it returns as soon as the worker starts, with a )"
        R"(`worker_id` to track it — it does NOT wait for the worker to finish. Pass `task`: a short label, )"
        R"(and `prompt`: the complete self-contained instructions the worker should execute. For )"
        R"(independent subtasks, issue multiple calls in one message to fan out (bounded by the user's )"
        R"(worker cap). After dispatching, call `morvane_supervise` to receive worker questions and )"
        R"(results, and `morvane_reply_to_worker` to answer questions. Returns {ok, worker_id, )"
        R"(status:"running", title, model} or {denied:true, message}.)";
    constexpr std::string_view blockingDescription =
        R"(Spawn a Morvane-managed worker subagent to carry out a delegated subtask. Use this instead of )"
        R"(the native Task/Agent tools (which are disabled): Morvane runs the worker as an ordinary )"
        R"(observed session — shown in the Subagents panel with its own transcript and approvals — using )"
        R"(the configured worker model. BLOCKING: the call runs the worker to completion and returns its )"
        R"(final report inline, so use it exactly like a Task subagent. Pass `task`: a short label, and )"
        R"(`prompt`: the complete, self-contained instructions the worker should execute. For independent )"
        R"(subtasks, issue multiple calls in one message to run them in parallel. Returns {ok, worker_id, )"
        R"(status:"completed", title, model, output} or {denied:true, message}.)";
    return entry(MCPToolNames::orchestraSubagentToolName,
                 supervised ? backgroundDescription : blockingDescription,
                 objectSchema({{"task", typed("string", R"(Short label for the worker session.)")},
                               {"prompt", typed("string", R"(Complete, self-contained instructions for the )"
                                                          R"(worker.)")}},
                              {"task", "prompt"}));
}

JSONValue orchestraSuperviseEntry() {
    return entry(MCPToolNames::orchestraSuperviseToolName,
                 R"(Drive your dispatched Radodedov workers. BLOCKS until at least one worker reports an )"
                 R"(event, then returns the batch: {events:[…], remaining_running}. Each event has a )"
                 R"(`kind`: "question" ({worker_id, task, question}) — a worker is paused awaiting your )"
                 R"(answer, reply with `morvane_reply_to_worker`; "completed" ({worker_id, task, model, )"
                 R"(output}) — the worker's final result; "failed" ({worker_id, task, message}). Call this )"
                 R"(in a loop after dispatching workers, handling events until `remaining_running` is 0 and )"
                 R"(every worker has reported completed/failed. Takes no arguments.)",
                 objectSchema({}));
}

JSONValue orchestraReplyToWorkerEntry() {
    return entry(MCPToolNames::orchestraReplyToWorkerToolName,
                 R"(Answer a worker that is paused in `morvane_ask_supervisor` (surfaced as a "question" )"
                 R"(event from `morvane_supervise`). Pass `worker_id` (from the question event) and `reply` )"
                 R"((your answer/decision — relay the user's choice here if you escalated via )"
                 R"(AskUserQuestion). The worker resumes with your reply. Returns {ok:true} or {ok:false, )"
                 R"(message} if no worker with that id is currently waiting.)",
                 objectSchema({{"worker_id", typed("string", R"(The waiting worker's id.)")},
                               {"reply", typed("string", R"(Your answer to the worker's question.)")}},
                              {"worker_id", "reply"}));
}

JSONValue orchestraAskSupervisorEntry() {
    return entry(
        MCPToolNames::orchestraAskSupervisorToolName,
        R"(Ask your supervisor for a decision, missing context, or clarification, or flag a )"
        R"(blocker or a discovery that may change the plan. BLOCKS until the supervisor replies )"
        R"((they may relay to the human), then returns {ok:true, answer}. Use this instead of )"
        R"(guessing on anything that would meaningfully change your output; do NOT use )"
        R"(AskUserQuestion — you cannot reach the user directly. If the supervisor's run has )"
        R"(ended, returns {ok:false, supervisor_unavailable:true, answer} — proceed autonomously )"
        R"(on your best judgment. Pass `question`.)",
        objectSchema({{"question", typed("string", R"(What you need from the supervisor.)")}}, {"question"}));
}

JSONValue meshSendMessageEntry() {
    return entry(MCPToolNames::meshSendMessageToolName,
                 R"(Send a short app-level message to another Morvane session or device on this user's mesh )"
                 R"((their other Macs/runners), or broadcast it on a topic. Use it to coordinate with agent )"
                 R"(sessions running elsewhere — hand off findings, signal readiness, request artifacts. )"
                 R"(Pass exactly one destination: `topic` (delivered to sessions subscribed via )"
                 R"(morvane_subscribe_topic), or `to` (a host's name or id) with optional `session` (a )"
                 R"(session id on that host). `body` is markdown text (max 16 KiB). Delivery is )"
                 R"(asynchronous and best-effort: the message lands as a user turn in the target session's )"
                 R"(transcript, attributed to this session. Your identity is attached by Morvane )"
                 R"(automatically and cannot be spoofed via arguments.)",
                 objectSchema({{"to", typed("string", R"(Destination host name or id.)")},
                               {"session", typed("string", R"(Target session id on that host.)")},
                               {"topic", typed("string", R"(Broadcast topic (instead of to/session).)")},
                               {"body", typed("string")}},
                              {"body"}));
}

JSONValue meshSubscribeTopicEntry() {
    return entry(MCPToolNames::meshSubscribeTopicToolName,
                 R"(Subscribe this session to a mesh message topic. Messages other sessions/devices )"
                 R"(broadcast on that topic (morvane_send_message with `topic`) are then delivered into )"
                 R"(this session as user turns. The subscription lasts for this session's lifetime. Pass )"
                 R"(`topic`.)",
                 objectSchema({{"topic", typed("string")}}, {"topic"}));
}

JSONValue meshWaitForMessageEntry() {
    return entry(MCPToolNames::meshWaitForMessageToolName,
                 R"(BLOCK until a mesh message arrives for this session, then return it. Use this to )"
                 R"(coordinate with agent sessions elsewhere on the mesh — wait for another session to hand )"
                 R"(off a result or signal readiness before you continue. Pass an optional `topic` (waits )"
                 R"(for the next message broadcast on it — and subscribes you to it) and an optional )"
                 R"(`timeout_seconds` (default 300, max 3600). Returns {from, topic, body} on a message, )"
                 R"({timedOut:true} if nothing arrived, or {unavailable:true} if the session ended. Do NOT )"
                 R"(poll in a tight loop; one call blocks efficiently.)",
                 objectSchema({{"topic", typed("string")}, {"timeout_seconds", typed("integer")}}));
}

JSONValue monitorEntry() {
    JSONObject ws = objectSchemaMembers(
        {{"url", typed("string", R"(ws:// or wss:// URL to open.)")},
         {"protocols", arrayOf(typed("string"), R"(Optional subprotocols to offer on the handshake.)")}},
        {"url"});
    ws.set("description", R"(WebSocket source (mutually exclusive with `command`): each text frame is an )"
                          R"(event; close ends the watch.)");
    return entry(
        MCPToolNames::monitorToolName,
        R"(Start a background monitor that watches a long-running source and re-invokes YOU )"
        R"(whenever it produces output — use this instead of the native `Monitor` tool (which does )"
        R"(not work here). Arm it and end your turn: you do NOT block and you do NOT need to wait. )"
        R"(Each batch of events is delivered to you as a new turn in this chat (labelled with )"
        R"(`description`), so you are woken up exactly when the event fires. Pass EXACTLY ONE )"
        R"(source: `command` — a shell command/script run in the SAME environment as your Bash )"
        R"(tool, where each stdout line is one event and the watch ends when the command exits )"
        R"((use an unbounded command like `tail -f` or a poll loop to get an event per )"
        R"(occurrence); OR `ws` — a WebSocket URL to open, where each inbound text frame is one )"
        R"(event and the watch ends when the socket closes (no shell, no polling: the server )"
        R"(pushes, you get woken). For `command`, make the filter selective — emit only the )"
        R"(success AND failure lines you'd act on (e.g. `grep -E --line-buffered )"
        R"('PASSED|FAILED|Error'`), and every pipe stage must flush per line (`grep )"
        R"(--line-buffered`, `awk` `fflush()`; never `| head`); prefer `ws` over `command: )"
        R"('websocat …'` when a WebSocket feed exists. Pass `persistent: true` for a )"
        R"(session-length watch, or `timeout_ms` to auto-stop a bounded one (default 300000, max )"
        R"(3600000). The watch runs outside your turn and survives until the source ends, the )"
        R"(timeout lapses, or the session ends. Returns an armed confirmation with a monitor id.)",
        objectSchema({{"command", typed("string", R"(Shell command/script. Each stdout line is an event; )"
                                                  R"(exit ends the watch. Mutually exclusive with `ws`.)")},
                      {"ws", std::move(ws)},
                      {"description", typed("string", R"(Short label for what you're watching (shown on )"
                                                      R"(every delivered event).)")},
                      {"timeout_ms", typed("integer", R"(Auto-stop after this many ms (default 300000, max )"
                                                      R"(3600000). Ignored when persistent.)")},
                      {"persistent", typed("boolean", R"(Run for the whole session (no timeout).)")}},
                     {"description"}));
}

JSONValue catalogueEntry(MCPTool tool, bool supervised, const MCPToolCatalogueFacts& facts) {
    switch (tool) {
    case MCPTool::approve:
        return approveEntry();
    case MCPTool::checkConflict:
        return checkConflictEntry();
    case MCPTool::hostExec:
        return hostExecEntry();
    case MCPTool::macVMExec:
        return macVMExecEntry();
    case MCPTool::macVMClearNotifications:
        return macVMClearNotificationsEntry();
    case MCPTool::macVMComputer:
        return macVMComputerEntry();
    case MCPTool::macVMComputerBatch:
        return macVMComputerBatchEntry();
    case MCPTool::macVMOperator:
        return macVMOperatorEntry();
    case MCPTool::linuxVMExec:
        return linuxVMExecEntry(facts.linuxVMIsolatedNetwork);
    case MCPTool::linuxVMComputer:
        return linuxVMComputerEntry();
    case MCPTool::linuxVMComputerBatch:
        return linuxVMComputerBatchEntry();
    case MCPTool::linuxContainer:
        return linuxContainerEntry();
    case MCPTool::orchestraSubagent:
        return orchestraSubagentEntry(supervised);
    case MCPTool::orchestraSupervise:
        return orchestraSuperviseEntry();
    case MCPTool::orchestraReplyToWorker:
        return orchestraReplyToWorkerEntry();
    case MCPTool::orchestraAskSupervisor:
        return orchestraAskSupervisorEntry();
    case MCPTool::meshSendMessage:
        return meshSendMessageEntry();
    case MCPTool::meshSubscribeTopic:
        return meshSubscribeTopicEntry();
    case MCPTool::meshWaitForMessage:
        return meshWaitForMessageEntry();
    case MCPTool::monitor:
        return monitorEntry();
    case MCPTool::macVMControl:
        return vmControlToolSchema(MCPToolNames::macVMControlToolName, "macOS",
                                   MCPToolNames::macVMExecToolName);
    case MCPTool::linuxVMControl:
        return vmControlToolSchema(MCPToolNames::linuxVMControlToolName, "Linux",
                                   MCPToolNames::linuxVMExecToolName);
    }
    return nullptr;
}

} // namespace

std::vector<JSONValue> mcpToolCatalogue(const std::bitset<mcpToolCount>& registered,
                                        MCPToolCatalogueFacts facts) {
    const bool supervised = registered.test(static_cast<std::size_t>(MCPTool::orchestraSupervise));
    std::vector<JSONValue> tools;
    tools.reserve(registered.count());
    for (std::size_t i = 0; i < mcpToolCount; ++i)
        if (registered.test(i)) tools.push_back(catalogueEntry(static_cast<MCPTool>(i), supervised, facts));
    return tools;
}

std::string_view linuxVMNetworkSentence(bool isolatedNetwork) {
    return isolatedNetwork
               ? "The VM has no network: the user isolated it, so it resolves no names and reaches "
                 "nothing outside itself."
               : "The VM reaches the network through a NAT on this computer and resolves names "
                 "through it, but never this computer's own localhost services.";
}

JSONValue computerBatchInputSchema(std::string_view actionEnumDescription, std::string_view textDescription,
                                   bool includeAX) {
    JSONObject step{{"action", typed("string", actionEnumDescription)},
                    {"x", typed("integer")},
                    {"y", typed("integer")},
                    {"text", typed("string", textDescription)},
                    {"scroll_direction", typed("string")},
                    {"scroll_amount", typed("integer")},
                    {"duration_ms", typed("integer")}};
    if (includeAX) {
        step.set("ref", typed("string", axRefDescription));
        step.set("value", typed("string", axValueDescription));
    }
    return objectSchema(
        {{"steps", arrayOf(objectSchema(std::move(step), {"action"}),
                           R"(The actions to run, in order. Each element is a single computer-use action )"
                           R"(with the same fields as the non-batch tool.)")},
         {"stop_on_error", typed("boolean", R"(Stop at the first failing step instead of continuing )"
                                            R"((default true).)")},
         {"screenshot_each_step",
          typed("boolean",
                R"(Return a screenshot after every step, not just the final one (default false).)")},
         {"step_delay_ms", typed("integer", R"(Milliseconds to pause after each step so the UI can settle )"
                                            R"((optional).)")}},
        {"steps"});
}

JSONValue vmControlToolSchema(std::string_view name, std::string_view osLabel, std::string_view sibling) {
    std::string description = "Manage the lifecycle of THIS session's isolated ";
    description += osLabel;
    description += " VM — the one `";
    description += sibling;
    description += "` boots.";
    description +=
        R"( Use it to free host resources or reset the VM without ending the session. One `op`: `status` )"
        R"(reports whether the VM is running / suspended / stopped / absent (a free, read-only query); )"
        R"(`stop` powers it off but keeps its disk, so the next command reboots it (frees its RAM); )"
        R"(`suspend` saves the VM's full state to disk and frees its RAM AND its VM slot (so another VM can )"
        R"(boot in its place), and `resume` restores it exactly where it left off — the next command also )"
        R"(auto-resumes; `restart` stops and reboots it in place (reclaims RAM a long-running VM holds); )"
        R"(`kill` powers it off AND deletes its disk clone (the next command boots a fresh one — you lose )"
        R"(any state you built up inside it). These ops act only on your own disposable VM, so they need NO )"
        R"(approval. Returns {ok, state, message}. Concurrent VMs are hard-capped across ALL agents, so )"
        R"(free your slot the moment the VM goes idle — even mid-turn, between two steps of the same task: )"
        R"(`suspend` whenever you'll need it again (it keeps all state, however long you stay away), `stop` )"
        R"(only if the in-VM state is disposable — don't leave a VM running idle and blocking other agents. )"
        R"(It's also torn down for you at session end.)";
    return entry(name, description,
                 objectSchema({{"op", typed("string", R"(One of: status, stop, suspend, resume, restart, )"
                                                      R"(kill.)")}},
                              {"op"}));
}

} // namespace morvane
