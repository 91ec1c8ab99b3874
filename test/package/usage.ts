// Compiled with `tsc --noEmit --strict` against the installed package: how
// an application uses the types, and calls that must not type-check.
import * as addons from 'vimbrel-sentrel';
import { vimbrel, sentrel, EngineRefusalError, LuaObject, LuaValue, Printer, PrinterEvent, RunValue, RunOptions } from 'vimbrel-sentrel';

const lua: LuaObject = vimbrel.new('engine.dll');
try {
  lua.mount('data.rom', '/rom');
} catch (error) {
  const code: number = (error as EngineRefusalError).cause;
  void code;
}
lua.umount('/rom');
lua.vroot('C:/game');
lua.reset();

function describe(value: LuaValue | undefined): string {
  if (value === undefined) return 'nothing';
  if (typeof value === 'number') return value.toFixed(0);
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (value instanceof ArrayBuffer) return `${value.byteLength} bytes`;
  return Object.keys(value).map((key) => `${key}: ${describe(value[key])}`).join(', ');
}
describe(lua.dostring('return { 1, true, "x", { y = 2 } }'));

// run: exact results, options, LuaError.
const first: RunValue | undefined = lua.run('return ...', {
  args: [1, 'two', new Uint8Array(3), [true, null], { nested: { deep: 1 } }],
  name: 'rules.lua',
});
const options: RunOptions = { strings: 'text' };
lua.run('return 1', options);
const words: string | undefined = (() => {
  const value = lua.run('return "x"', { strings: 'text' });
  return typeof value === 'string' ? value : undefined;
})();
const all: (RunValue<string> | undefined)[] = lua.run('return 1, 2', { results: 'all', strings: 'text', arrays: true });
lua.run('while true do end', { timeout: 50, instructions: 1e6, memory: 1 << 20 });
try {
  lua.run('error("x")');
} catch (error) {
  if (error instanceof vimbrel.LuaError) {
    // One LuaError for run and runAsync, whose abort is 'ABORT_ERR'.
    const code: 'ERR_LUA_SYNTAX' | 'ERR_LUA_RUNTIME' | 'ERR_LUA_MEMORY' | 'ERR_LUA_TIMEOUT' | 'ERR_LUA_BUDGET' | 'ABORT_ERR' =
      error.code;
    const traceback: string | undefined = error.traceback;
    void code;
    void traceback;
  }
}
lua.run(new Uint8Array([0x72, 0x65, 0x74, 0x75, 0x72, 0x6e]), { name: 'bytes.lua', binary: false });
lua.run(new ArrayBuffer(0));
lua.setOutput((channel, texts) => console.log(channel, texts.join(' ')));
lua.setOutput(null);
void first;
void words;
void all;
// @ts-expect-error results are 'first' or 'all'
lua.run('return 1', { results: 'last' });
// @ts-expect-error a source is text or bytes
lua.run(42);
// @ts-expect-error a symbol cannot be an argument
lua.run('return ...', { args: [Symbol('s')] });
// @ts-expect-error all results come back as an array, never as one number
const single: number = lua.run('return 1', { results: 'all' });
// @ts-expect-error setOutput's function receives the channel and the texts
lua.setOutput((channel: number) => channel);
void single;
lua.close();
lua.free();

const started: boolean = sentrel.start(() => undefined);
const stopped: boolean = sentrel.stop();
void started;
void stopped;
// The callback's one argument: what came or went.
sentrel.start((event: PrinterEvent) => {
  const action: 'add' | 'remove' = event.action;
  const vendor: number | undefined = event.kind === 'printer' ? event.vendorId : undefined;
  void action;
  void vendor;
});
const attached: Printer[] = sentrel.list();
const firstId: string | undefined = attached[0]?.id;
void firstId;

// @ts-expect-error the path is required
vimbrel.new();
// @ts-expect-error the path is a string
vimbrel.new(42);
// @ts-expect-error new is a function of the module, not a constructor
new vimbrel.new('engine.dll');
// @ts-expect-error mount takes two strings
lua.mount('data.rom');
// @ts-expect-error reset takes no argument
lua.reset(1);
// @ts-expect-error a result may be undefined
const text: string = lua.dostring('return 1');
// @ts-expect-error strings come back as ArrayBuffers, never as JavaScript strings
const flag: string = lua.dostring('return "x"') ?? '';
// @ts-expect-error dostring's result is not a function
lua.dostring('return 1')();
// @ts-expect-error the callback's argument is an event object, not a string
sentrel.start((printer: string) => printer);
// @ts-expect-error a listed printer has no action
const listedAction = sentrel.list()[0].action;
// @ts-expect-error start needs a callback
sentrel.start();
// @ts-expect-error stop's result is a boolean
const state: string = sentrel.stop();
// @ts-expect-error a refused mount's cause is the engine's number
const reason: string = ({} as EngineRefusalError).cause;
// @ts-expect-error the package has no other add-on
void addons.other;
void text;
void flag;
void state;
void reason;

// Asynchronous runs: run's options and answers, as a Promise.
const aborter = new AbortController();
const later: Promise<RunValue | undefined> = lua.runAsync('return 1', { signal: aborter.signal, wait: 10 });
const allTexts: Promise<Array<RunValue<string> | undefined>> = lua.runAsync('return "a", "b"', {
  results: 'all',
  strings: 'text',
});
later.catch((error: unknown) => error instanceof vimbrel.LuaError && error.code === 'ABORT_ERR');
void allTexts;
// @ts-expect-error run takes no signal
lua.run('return 1', { signal: aborter.signal });
// @ts-expect-error runAsync answers with a Promise
const sync: number = lua.runAsync('return 1');
void sync;
