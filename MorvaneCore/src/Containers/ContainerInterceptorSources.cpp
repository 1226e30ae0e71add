#include "MorvaneCore/Containers/ContainerInterceptorSources.h"

#include <string_view>

namespace morvane {

namespace {

// One program serves both tools; the lines marked @…@ are filled in per tool. It runs the real
// program first and reports afterwards, so a report can never hold up, change or fail the
// command: whatever happens to the report, the agent gets the real program's exit code and
// nothing printed by the interceptor.
constexpr std::string_view interceptorTemplate = R"JS(#!/usr/bin/env node
// Morvane @TOOL@ interceptor: runs the real @TOOL@, then reports commands that change things.
'use strict';
const childProcess = require('child_process');
const http = require('http');

const realProgram = process.env.@REAL_ENV@ || '@REAL_DEFAULT@';
const hookURL = process.env.@URL_ENV@;
const hookToken = process.env.@TOKEN_ENV@;
const defaultPath = '@DEFAULT_PATH@';
const valueOptions = @VALUE_OPTIONS@;
const reported = new Set(@REPORTED@);
const args = process.argv.slice(2);

function run() {
  const result = childProcess.spawnSync(realProgram, args, { stdio: 'inherit' });
  if (typeof result.status === 'number') return result.status;
  if (result.error) return 127;
  return result.signal ? 1 : 0;
}

function subcommand() {
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (valueOptions.includes(arg)) {
      i++;
      continue;
    }
    if (!arg.startsWith('-')) return arg;
  }
  return null;
}

function workingDirectory() {
  try {
    return process.cwd();
  } catch (e) {
    return process.env.PWD || '';
  }
}

function report(code) {
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    process.exit(code);
  };
  const word = subcommand();
  if (!hookToken || !hookURL || word === null || !reported.has(word)) return finish();
  let target;
  try {
    target = new URL(hookURL);
  } catch (e) {
    return finish();
  }
  const body = JSON.stringify({
    argv: args,
    cwd: workingDirectory(),
    exitCode: code,
    subcommand: word,
    sessionId: process.env.MORVANE_SESSION_ID || null,
  });
  try {
    const request = http.request({
      host: target.hostname.replace(/^\[(.*)\]$/, '$1'),
      port: target.port || (target.protocol === 'https:' ? 443 : 80),
      path: target.pathname || defaultPath,
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'Authorization': 'Bearer ' + hookToken,
        'Content-Length': Buffer.byteLength(body),
      },
    }, (response) => {
      response.on('data', () => {});
      response.on('end', finish);
      response.on('error', finish);
      response.on('aborted', finish);
    });
    request.setTimeout(1500, () => {
      request.destroy();
      finish();
    });
    request.on('error', finish);
    request.end(body);
  } catch (e) {
    finish();
  }
}

let code = 1;
try {
  code = run();
} catch (e) {
  code = 127;
}
try {
  report(code);
} catch (e) {
  process.exit(code);
}
)JS";

struct Tool {
    std::string_view name;
    std::string_view realEnv;
    std::string_view realDefault;
    std::string_view urlEnv;
    std::string_view tokenEnv;
    std::string_view defaultPath;
    std::string_view valueOptions;
    std::string_view reported;
};

void replace(std::string& text, std::string_view marker, std::string_view value) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

std::string source(const Tool& tool) {
    std::string text(interceptorTemplate);
    replace(text, "@TOOL@", tool.name);
    replace(text, "@REAL_ENV@", tool.realEnv);
    replace(text, "@REAL_DEFAULT@", tool.realDefault);
    replace(text, "@URL_ENV@", tool.urlEnv);
    replace(text, "@TOKEN_ENV@", tool.tokenEnv);
    replace(text, "@DEFAULT_PATH@", tool.defaultPath);
    replace(text, "@VALUE_OPTIONS@", tool.valueOptions);
    replace(text, "@REPORTED@", tool.reported);
    return text;
}

} // namespace

const std::string& gitInterceptorSource() {
    // Reads (status, log, diff, …) are not reported; "-C" and "-c" take the next argument.
    static const std::string text = source({
        .name = "git",
        .realEnv = "MORVANE_REAL_GIT",
        .realDefault = "/usr/bin/git",
        .urlEnv = "MORVANE_GIT_HOOK_URL",
        .tokenEnv = "MORVANE_GIT_HOOK_TOKEN",
        .defaultPath = "/git-event",
        .valueOptions = "['-C', '-c']",
        .reported = "['merge', 'commit', 'rebase', 'cherry-pick', 'revert', 'reset', 'push', 'pull', "
                    "'fetch', 'clone', 'switch', 'checkout', 'branch', 'tag', 'stash', 'init', 'am', "
                    "'restore', 'mv', 'rm', 'apply', 'format-patch']",
    });
    return text;
}

const std::string& ghInterceptorSource() {
    // The host side decides which verbs within these nouns change anything.
    static const std::string text = source({
        .name = "gh",
        .realEnv = "MORVANE_REAL_GH",
        .realDefault = "/usr/bin/gh",
        .urlEnv = "MORVANE_GH_HOOK_URL",
        .tokenEnv = "MORVANE_GH_HOOK_TOKEN",
        .defaultPath = "/gh-event",
        .valueOptions = "[]",
        .reported = "['pr', 'issue', 'release', 'repo', 'gist', 'workflow', 'run', 'secret', 'variable', "
                    "'label', 'cache', 'ssh-key', 'gpg-key', 'api']",
    });
    return text;
}

} // namespace morvane
