'use strict';
// The processes and workers that the monitor's suites run: each runs a
// program of test/fixtures/sentrel/programs/, and its argument (any JSON
// value) travels as JSON, on the command line to a child process and as
// workerData to a worker.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addonPath, tempDir } = require('./addon');
const { waitFor } = require('./monitor');

const programsDir = path.join(__dirname, '..', 'fixtures', 'sentrel', 'programs');

// The file of one program, by its name without `.js`.
function program(name) {
  return path.join(programsDir, `${name}.js`);
}

// A child process of the same executable running program `name` with
// `argument`, with its output collected and its end awaited. `fileLimit`
// (Linux) caps its descriptors.
function child(name, argument = null, { fileLimit } = {}) {
  const command = [process.execPath, program(name), JSON.stringify(argument)];
  const proc = fileLimit
    ? spawn('sh', ['-c', `ulimit -n ${fileLimit} && exec "$@"`, 'sh', ...command], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  let status = null;
  proc.stdout.on('data', (chunk) => (stdout += chunk));
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  const closed = new Promise((resolve) => proc.on('close', (code, signal) => resolve((status = { code, signal }))));
  return {
    pid: proc.pid,
    alive: () => status === null,
    async result() {
      await waitFor(`process ${proc.pid} to exit by itself`, () => status !== null);
      await closed;
      return { ...status, stdout, stderr };
    },
    kill: () => status === null && proc.kill(),
  };
}

// Runs program `name` in a child process and returns how it ended: { code,
// signal, stdout, stderr, result }, result being what it reported (see
// programs/child.js; undefined when it reported nothing).
async function scenario(name, argument, childOptions) {
  const proc = child(name, argument, childOptions);
  try {
    const status = await proc.result();
    return { ...status, result: status.stdout === '' ? undefined : JSON.parse(status.stdout) };
  } finally {
    proc.kill();
  }
}

// A worker thread running program `name` with workerData { addon, ...data }
// (addon: the add-on's path, sentrel.node's unless data names another),
// whose messages are collected; `message(n)` waits for the n-th.
function worker(name, data = {}) {
  const w = new Worker(program(name), { workerData: { addon: addonPath('sentrel'), ...data } });
  const messages = [];
  let error = null;
  let exitCode = null;
  w.on('message', (m) => messages.push(m));
  w.on('error', (err) => (error = err));
  w.on('exit', (code) => (exitCode = code));
  return {
    messages,
    async exited() {
      await waitFor('the worker to exit', () => exitCode !== null);
      if (error) throw error;
      return exitCode;
    },
    message: (n = 1) =>
      waitFor(`message ${n} from the worker`, () => {
        if (error) throw error;
        return messages.length >= n;
      }).then(() => messages[n - 1]),
    post: (message) => w.postMessage(message),
    terminate: () => w.terminate(),
  };
}

// A byte copy of the add-on at another path, so that it loads as a library
// of its own.
function sentrelCopy(dir = tempDir(), name = `sentrel-copy-${Math.random().toString(36).slice(2)}.node`) {
  const file = path.join(dir, name);
  fs.copyFileSync(addonPath('sentrel'), file);
  return file;
}

module.exports = { child, program, scenario, sentrelCopy, worker };
