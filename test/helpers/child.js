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
  const spawn = () =>
    spawnSync(file, argv, {
      env: { ...process.env, ...env },
      encoding: 'utf8',
      timeout,
      maxBuffer: 16 * 1024 * 1024,
    });
  // A child that could not be started at all (Wine, with every test file
  // of a runner that has no concurrency limit starting processes at once,
  // now and then answers "spawn UNKNOWN") ran none of the program, so it is
  // started again; a child that ran, or ran out of time, is never repeated.
  let result = spawn();
  for (let attempt = 1; attempt < 3 && notStarted(result); attempt++) {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200 * attempt);
    result = spawn();
  }
  const failure = result.error ? ` (${result.error.message})` : '';
  const label = `${args.join(' ')}: status ${result.status} signal ${result.signal}${failure}\n${result.stderr}`;
  const lines = (result.stdout || '').trim().split('\n').filter(Boolean);
  let findings;
  try {
    findings = JSON.parse(lines[lines.length - 1]);
  } catch {
    findings = undefined;
  }
  return { status: result.status, signal: result.signal, findings, label, error: result.error };
}

// Whether spawnSync failed before the child ran: an error other than
// running out of time, and neither an exit status nor a signal.
function notStarted(result) {
  return result.error !== undefined && result.error.code !== 'ETIMEDOUT' && result.status === null && result.signal === null;
}

module.exports = { runChild };
