'use strict';
// Child processes of the same executable that run a program of
// test/fixtures/ and report their findings as one line of JSON, the last
// line of their standard output. They inherit this process's environment
// (the add-on folder, the sanitizer preload).
const { spawnSync } = require('node:child_process');

// Runs `program` with `args` to its end (or `timeout` milliseconds) and
// returns { status, signal, findings, label, error }: findings is the last
// line of its output read as JSON (undefined when there is none), label
// says how it ended with its standard error, for assertion messages.
// `nodeArgs` go to node before the program, `env` beside this process's;
// `virtualKiB` (Linux) caps its address space.
function runChild(program, args, { timeout = 60000, env = {}, nodeArgs = [], virtualKiB } = {}) {
  const command = [process.execPath, ...nodeArgs, program, ...args];
  const [file, argv] = virtualKiB
    ? ['/bin/sh', ['-c', `ulimit -v ${virtualKiB} && exec "$0" "$@"`, ...command]]
    : [command[0], command.slice(1)];
  const result = spawnSync(file, argv, {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout,
    maxBuffer: 16 * 1024 * 1024,
  });
  const label = `${args.join(' ')}: status ${result.status} signal ${result.signal}\n${result.stderr}`;
  const lines = (result.stdout || '').trim().split('\n').filter(Boolean);
  let findings;
  try {
    findings = JSON.parse(lines[lines.length - 1]);
  } catch {
    findings = undefined;
  }
  return { status: result.status, signal: result.signal, findings, label, error: result.error };
}

module.exports = { runChild };
