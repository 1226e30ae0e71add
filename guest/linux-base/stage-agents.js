// Copies into <staging>/node_modules the packages of <package-lock.json> that Linux x64 with glibc
// installs, from the folder that `npm ci` installed the lock into, and fails when one of them is
// missing there or at another version than the lock's. Which packages those are is read from the
// lock's own "os", "cpu" and "libc", as npm reads them, not left to the npm at hand: one that does
// not know `--libc` (Debian 12's 9.2) installs the musl builds beside the glibc ones. Every package
// copied is one that `npm ci` checked against the lock's integrity.
//
//   node stage-agents.js <package-lock.json> <installed folder> <staging folder>
//
// Prints the packages staged, one "<path in the lock> <version>" a line.
'use strict';

const fs = require('fs');
const path = require('path');

const target = { os: 'linux', cpu: 'x64', libc: 'glibc' };

function fail(message) {
  process.stderr.write('stage-agents: ' + message + '\n');
  process.exit(1);
}

// npm's reading of such a field: a "!value" entry refuses that value; a list with plain entries
// admits only those; a list of refusals alone admits everything else.
function admits(list, value) {
  if (list === undefined) return true;
  const entries = Array.isArray(list) ? list : [list];
  let refusals = 0;
  let named = false;
  for (const entry of entries) {
    if (entry.startsWith('!')) {
      ++refusals;
      if (entry.slice(1) === value) return false;
    } else if (entry === value) {
      named = true;
    }
  }
  return named || refusals === entries.length;
}

function fits(entry) {
  return (
    admits(entry.os, target.os) && admits(entry.cpu, target.cpu) && admits(entry.libc, target.libc)
  );
}

// The lock's path of the package a nested one sits in ("node_modules/a/node_modules/b" is in
// "node_modules/a"), or null at the top.
function parentOf(key) {
  const at = key.lastIndexOf('/node_modules/');
  return at < 0 ? null : key.slice(0, at);
}

// A package's folder without its own node_modules, whose packages the lock lists by themselves.
function copyPackage(from, to) {
  copyTree(from, to, (name) => name !== 'node_modules');
}

function copyTree(from, to, keep = () => true) {
  fs.mkdirSync(to, { recursive: true });
  for (const name of fs.readdirSync(from)) {
    if (!keep(name)) continue;
    const source = path.join(from, name);
    const copy = path.join(to, name);
    const info = fs.lstatSync(source);
    if (info.isDirectory()) {
      copyTree(source, copy);
    } else if (info.isSymbolicLink()) {
      fs.symlinkSync(fs.readlinkSync(source), copy);
      continue;
    } else if (info.isFile()) {
      fs.copyFileSync(source, copy);
    } else {
      fail(source + ' is neither a file, a folder nor a symlink');
    }
    fs.chmodSync(copy, info.mode & 0o7777);
  }
}

function installedVersion(folder) {
  try {
    return JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8')).version;
  } catch (error) {
    return undefined;
  }
}

function main(args) {
  if (args.length !== 3)
    fail('usage: node stage-agents.js <package-lock.json> <installed folder> <staging folder>');
  const [lockPath, installed, staging] = args;
  const packages = JSON.parse(fs.readFileSync(lockPath, 'utf8')).packages;
  if (!packages || typeof packages !== 'object') fail(lockPath + ' lists no packages');
  const keys = Object.keys(packages)
    .filter((key) => key.startsWith('node_modules/'))
    .sort();
  // Sorted, a package comes before the ones nested in it: a package left out leaves out those too.
  const kept = new Set();
  for (const key of keys) {
    const parent = parentOf(key);
    if ((parent === null || kept.has(parent)) && fits(packages[key])) kept.add(key);
  }
  for (const key of kept) {
    const version = installedVersion(path.join(installed, key));
    if (version !== packages[key].version)
      fail(
        version === undefined
          ? key + ' ' + packages[key].version +
              ', which the lock pins for Linux x64 with glibc, was not installed'
          : key + ' was installed at ' + version + ', not at the lock\'s ' + packages[key].version
      );
  }
  for (const key of kept) {
    copyPackage(path.join(installed, key), path.join(staging, key));
    process.stdout.write(key + ' ' + packages[key].version + '\n');
  }
}

main(process.argv.slice(2));
