'use strict';
// Worker threads that load the add-on, each running a program of
// test/fixtures/workers/ (named without `.js`, relative to that folder:
// 'take-turns', 'hostile/deep'). Each gets workerData.addon (the add-on's
// path) and workerData.engine (the default test engine's), beside what the
// test adds.
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addonPath, enginePath } = require('./addon');

const programsDir = path.join(__dirname, '..', 'fixtures', 'workers');

// Starts a worker that runs program `name`; `options` go to the Worker
// beside its workerData (resourceLimits, for one).
function startWorker(name, workerData = {}, options = {}) {
  const data = { addon: addonPath('vimbrel'), engine: enginePath(), ...workerData };
  return new Worker(path.join(programsDir, `${name}.js`), { ...options, workerData: data });
}

// Runs such a worker to its end: resolves with the last message it posted,
// rejects with its error or when it exits with a status other than 0.
function runWorker(name, workerData = {}) {
  return new Promise((resolve, reject) => {
    const w = startWorker(name, workerData);
    let answer;
    w.on('message', (m) => (answer = m));
    w.on('error', reject);
    w.on('exit', (code) => (code === 0 ? resolve(answer) : reject(new Error(`worker exit ${code}`))));
  });
}

module.exports = { runWorker, startWorker };
