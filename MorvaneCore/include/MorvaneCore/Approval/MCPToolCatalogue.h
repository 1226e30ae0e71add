#pragma once

// The entries `tools/list` answers with: each tool's name, the description its model reads and
// the JSON schema of its arguments. Built afresh on every call so the list always matches the
// handlers registered at that moment.

#include <bitset>
#include <string_view>
#include <vector>

#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// What the entries say of the caller's guests beyond which tools it has.
struct MCPToolCatalogueFacts {
    // The Linux VM's network is isolated ("morvane.linuxvm.isolatedNetwork").
    bool linuxVMIsolatedNetwork = false;
};

// The entries of the tools set in `registered` (bit i: the caller's token has a handler in the
// table of `MCPTool(i)`), in catalogue order. The `morvane_subagent` entry tells the agent to
// supervise its workers in the background when `orchestraSupervise` is set as well, and to wait
// for each worker otherwise. The `linux_vm_exec` entry says whether the VM has a network.
std::vector<JSONValue> mcpToolCatalogue(const std::bitset<mcpToolCount>& registered,
                                        MCPToolCatalogueFacts facts = {});

// The sentence the Linux VM's tool and the agent's system prompt say of its network: out through
// a NAT with names resolved, never to this computer's loopback; or none at all when isolated.
std::string_view linuxVMNetworkSentence(bool isolatedNetwork);

// The input schema of a computer-use batch tool: `steps`, each one action of the single-action
// tool with its `action` and `text` described as given, plus the `ref` and `value` of the
// semantic actions when includeAX is true.
JSONValue computerBatchInputSchema(std::string_view actionEnumDescription, std::string_view textDescription,
                                   bool includeAX);

// The whole entry of a VM lifecycle tool; osLabel and sibling (the exec tool that boots the VM)
// name the VM in the description's first sentence.
JSONValue vmControlToolSchema(std::string_view name, std::string_view osLabel, std::string_view sibling);

} // namespace morvane
