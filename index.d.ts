// Types of the two add-ons, as `require('vimbrel-sentrel')` gives them, and
// as ES modules import them: `import { vimbrel, sentrel }`, or the same
// object as the default export. Reading `vimbrel` or `sentrel` from
// require()'s object loads that add-on; on a platform without a binary for it
// the read throws a NoPrebuiltBinaryError. (An ES module's import loads both
// add-ons and binds a missing one to a stand-in that throws that error at
// every use.)

/** What reading an add-on throws where the package has no binary of it for
 * the running platform: the message names the platform and the platforms
 * the add-on is built for. */
export interface NoPrebuiltBinaryError extends Error {
  code: 'ERR_NO_PREBUILT_BINARY';
}

/** What vimbrel.new throws when the engine library does not load or lacks a
 * required export: a plain Error whose message is always "No such file or
 * directory", with no code, and whose cause says why: the system loader's
 * own text (dlerror() on Linux; on Windows the system's message for the
 * load's error code) or the name of the missing export. */
export interface EngineLoadError extends Error {
  message: 'No such file or directory';
  cause: string;
}

/** What mount and umount throw when the engine's mountROMFS or umountROMFS
 * answers anything but 0: a plain Error "No such file or directory" whose
 * cause is the number the engine returned. */
export interface EngineRefusalError extends Error {
  message: 'No such file or directory';
  cause: number;
}

/** A Lua table as JavaScript receives it: one property for each key (keys
 * become strings), values converted like dostring's result at every depth.
 * A value that has no JavaScript form (a function, userdata, a thread) is
 * present as undefined. */
export interface LuaTable {
  [key: string]: LuaValue | undefined;
}

/** A Lua value as JavaScript receives it: numbers truncated to 32-bit
 * integers, booleans, strings as ArrayBuffers of their bytes, tables as
 * plain objects. */
export type LuaValue = number | boolean | ArrayBuffer | LuaTable;

/** A Lua value as run returns it: numbers exact, booleans, strings as
 * ArrayBuffers of their bytes (`strings: 'buffer'`, the default) or as text
 * (`strings: 'text'`), tables as plain objects, or as Arrays where their
 * keys are exactly 1..n and `arrays` is true. */
export type RunValue<S extends ArrayBuffer | string = ArrayBuffer> = number | boolean | S | RunTable<S> | RunArray<S>;
export interface RunTable<S extends ArrayBuffer | string = ArrayBuffer> {
  [key: string]: RunValue<S> | undefined;
}
export interface RunArray<S extends ArrayBuffer | string = ArrayBuffer> extends Array<RunValue<S> | undefined> {}

/** What run's `args` may hold: a number (that exact Lua number), a string
 * (its UTF-8 bytes), bytes (a string of them), a boolean, null or undefined
 * (nil), an array (a sequence 1..n), a plain object (a table of its own
 * enumerable string keys). Anything else is a TypeError. */
export type LuaArgument =
  | number
  | string
  | boolean
  | null
  | undefined
  | ArrayBuffer
  | ArrayBufferView
  | readonly LuaArgument[]
  | { readonly [key: string]: LuaArgument };

/** The options of run. A bad option (an unknown name, a wrong type) throws
 * a TypeError naming it; a number out of range a RangeError. */
export interface RunOptions {
  /** The chunk's `...`. */
  args?: readonly LuaArgument[];
  /** The chunk's name in messages and tracebacks (`rules.lua:3: ...`). */
  name?: string;
  /** 'first' (the default): the chunk's first result; 'all': an array of
   * all of them. */
  results?: 'first' | 'all';
  /** 'buffer' (the default): strings as ArrayBuffers; 'text': as strings
   * (UTF-8 decoded, invalid sequences as U+FFFD). */
  strings?: 'buffer' | 'text';
  /** Tables whose keys are exactly 1..n as Arrays. */
  arrays?: boolean;
  /** Milliseconds the chunk may run: past them it ends with ERR_LUA_TIMEOUT. */
  timeout?: number;
  /** Lua instructions the chunk may run: past them it ends with
   * ERR_LUA_BUDGET. */
  instructions?: number;
  /** Bytes the state may grow by during the run: past them allocations
   * fail and the run ends with ERR_LUA_MEMORY. */
  memory?: number;
  /** Whether a precompiled chunk (a source whose first byte is "\x1b", the
   * start of the engines' bytecode signatures) may run; false (the
   * default): it is refused with ERR_LUA_SYNTAX. */
  binary?: boolean;
  /** Milliseconds to wait for the process-wide script lock while another
   * thread's chunk holds it: when it is not free within them, the call
   * throws (runAsync: rejects with) "Device or resource busy" and runs
   * nothing. 0 tries once; without it the call waits as long as it takes. */
  wait?: number;
}

/** The options of runAsync: those of run, and a signal that aborts it. */
export interface AsyncRunOptions extends RunOptions {
  /** Aborting ends the run as a spent timeout would, and the Promise
   * rejects with a LuaError of code 'ABORT_ERR' (at once, running nothing,
   * when the signal is aborted already). */
  signal?: AbortSignal;
}

/** A Lua chunk: a string (given to the engine as its UTF-8 bytes) or bytes
 * (a Buffer, typed array, DataView or ArrayBuffer, given as they are). */
export type LuaSource = string | ArrayBuffer | ArrayBufferView;

export type LuaErrorCode =
  | 'ERR_LUA_SYNTAX'
  | 'ERR_LUA_RUNTIME'
  | 'ERR_LUA_MEMORY'
  | 'ERR_LUA_TIMEOUT'
  | 'ERR_LUA_BUDGET'
  | 'ABORT_ERR';

/** What run throws when its chunk fails, and runAsync rejects with when
 * its chunk fails or is aborted (vimbrel.LuaError). */
export interface LuaError extends Error {
  name: 'LuaError';
  code: LuaErrorCode;
  /** The error value converted, when it is not a string. */
  value?: RunValue<ArrayBuffer | string> | undefined;
  /** The engine's debug.traceback at the failure, where it has one. */
  traceback?: string;
}
export interface LuaErrorConstructor {
  new (message?: string): LuaError;
  readonly prototype: LuaError;
}

/** The output channels, as setOutput's function receives them. */
export type OutputChannel = 'asynchronous-luastdout' | 'asynchronous-luastderr' | 'asynchronous-luastdwarn';

/** One Lua host: one load of an engine library and, once dostring has run,
 * one Lua state in it. Every method throws a plain Error ("Invalid
 * argument", "No such file or directory", "No such device", "Device or
 * resource busy", "Cannot allocate memory", and dostring's own) when it
 * refuses a call or the engine reports a failure. */
export interface LuaObject {
  /** Runs Lua's system.shutdown() and closes the Lua state, if there is one;
   * the next dostring starts a fresh state. A shutdown that fails is
   * reported on the "asynchronous-luastderr" channel, as a failing chunk is;
   * the state is closed all the same. Throws "Device or resource busy"
   * while one of this object's chunks is running. */
  close(): void;
  /** The engine's mountROMFS(archive, mountPoint); throws an
   * EngineRefusalError (the engine's return code as its cause) when it
   * fails. */
  mount(archive: string, mountPoint: string): void;
  /** The engine's umountROMFS(mountPoint); throws an EngineRefusalError
   * when it fails. */
  umount(mountPoint: string): void;
  /** The engine's initVROOTUTF8(root). */
  vroot(root: string): void;
  /** The engine's resetScore(). */
  reset(): void;
  /** Runs `source` as one Lua chunk and returns its last result, or
   * undefined when it returned nothing, nil or a value with no JavaScript
   * form. A chunk that fails is not thrown: its error goes to the
   * "asynchronous-luastderr" channel and the result is undefined. Throws a
   * plain Error when the chunk cannot be run or its result not converted:
   * "Invalid argument" (after free, not exactly one argument, a source that
   * is no string), "No such device" (the Lua state could not be opened),
   * "Cannot allocate memory" (memory ran out while the source was copied,
   * the state opened or the result converted), "Not enough native stack
   * left to run Lua" (too little of this thread's stack is left for a
   * chunk, as deep in a worker's JavaScript) or "Lua table nested too
   * deeply" (a table result nested deeper than the conversion goes). */
  dostring(source: string): LuaValue | undefined;
  /** Runs `source` (a string: its UTF-8; or bytes, exactly as they are) as
   * one Lua chunk, under the same lock and rules as dostring, and returns its first result (or, with `results: 'all'`,
   * an array of all of them), converted exactly. A failing chunk throws a
   * LuaError. */
  run(source: LuaSource, options?: RunOptions & { results?: 'first'; strings?: 'buffer' }): RunValue | undefined;
  run(source: LuaSource, options: RunOptions & { results?: 'first'; strings: 'text' }): RunValue<string> | undefined;
  run(source: LuaSource, options: RunOptions & { results: 'all'; strings?: 'buffer' }): (RunValue | undefined)[];
  run(source: LuaSource, options: RunOptions & { results: 'all'; strings: 'text' }): (RunValue<string> | undefined)[];
  run(source: LuaSource, options?: RunOptions): RunValue<ArrayBuffer | string> | undefined | (RunValue<ArrayBuffer | string> | undefined)[];
  /** run's answer as a Promise: the chunk runs on a thread of the object's
   * own while the page's event loop turns; its output and _luajs happen on
   * the page's thread, in order. While one of the object's runs is queued
   * or in flight, its other methods throw "Device or resource busy" and
   * further runAsync calls wait their turn in call order. */
  runAsync(
    source: LuaSource,
    options?: AsyncRunOptions & { results?: 'first'; strings?: 'buffer' },
  ): Promise<RunValue | undefined>;
  runAsync(
    source: LuaSource,
    options: AsyncRunOptions & { results?: 'first'; strings: 'text' },
  ): Promise<RunValue<string> | undefined>;
  runAsync(
    source: LuaSource,
    options: AsyncRunOptions & { results: 'all'; strings?: 'buffer' },
  ): Promise<(RunValue | undefined)[]>;
  runAsync(
    source: LuaSource,
    options: AsyncRunOptions & { results: 'all'; strings: 'text' },
  ): Promise<(RunValue<string> | undefined)[]>;
  runAsync(
    source: LuaSource,
    options?: AsyncRunOptions,
  ): Promise<RunValue<ArrayBuffer | string> | undefined | (RunValue<ArrayBuffer | string> | undefined)[]>;
  /** Sends this object's output (the three channels and dostring's failure
   * reports) to `output(channel, texts)` instead of the page's IPC; null
   * gives it back. Throws "Device or resource busy" while one of this
   * object's chunks runs. */
  setOutput(output: ((channel: OutputChannel, texts: string[]) => void) | null): void;
  /** Closes the Lua state and releases the engine library; afterwards every
   * method but close and free throws. Throws "Device or resource busy" while
   * one of this object's chunks is running. */
  free(): void;
}

export interface Vimbrel {
  /** Loads the engine library at `path` and binds its exports; throws an
   * EngineLoadError ("No such file or directory", the reason as its cause)
   * when it does not load or lacks a required export. */
  'new'(path: string): LuaObject;
  /** The class of the errors that run throws for a failing chunk (and
   * runAsync rejects with). */
  LuaError: LuaErrorConstructor;
}

/** A USB printer attached now, as `sentrel.list()` gives it, and what a
 * printer event tells of its printer. A field the system does not know is
 * absent. */
export interface Printer {
  kind: 'printer';
  /** Names the printer interface the same way at its arrival, at its
   * removal and in `list()`: on Windows its device interface path in lower
   * case (`\\?\usb#vid_04b8&pid_0202#<serial>#{28d78fad-...}`), on Linux its
   * udev device path (`/devices/.../1-4/1-4:1.0`). */
  id: string;
  vendorId?: number;
  productId?: number;
  manufacturer?: string;
  product?: string;
  serialNumber?: string;
}

/** What the monitor's callback receives for one arrival or removal. On
 * Linux every event is a printer's; on Windows the ports, volumes and other
 * devices that Windows tells every window of come too, with their `kind`
 * and, where the system gives one, their `name` ("COM3", "E:"). A printer's
 * `id` is absent only when the system's record was cut short. A removal
 * carries what was known of the same `id` at its arrival or from `list()`. */
export interface PrinterEvent {
  action: 'add' | 'remove';
  kind: 'printer' | 'port' | 'volume' | 'other';
  id?: string;
  vendorId?: number;
  productId?: number;
  manufacturer?: string;
  product?: string;
  serialNumber?: string;
  name?: string;
}

export interface Sentrel {
  /** Starts the one USB printer monitor of the process and answers true
   * once it watches: `callback` is called with one `PrinterEvent` for every
   * arrival or removal, and a running monitor keeps the process alive until
   * `stop`. A start right after a `stop` waits for that monitor to end and
   * then starts. False, without an exception, when a monitor is already
   * starting or running. Throws a plain Error: "Argument is required." (no
   * argument), "Argument must be a function.", "Internal error." (nothing
   * left running) when the monitor cannot be set up, and on Linux
   * "libudev.so.1 could not be loaded." followed by the loader's own reason
   * when libudev cannot be loaded. */
  start(callback: (event: PrinterEvent) => void): boolean;
  /** Stops the running monitor (also one that `start` has just set going);
   * the callback is not called again afterwards, for any event of any
   * monitor that was queued before. False when none is running. */
  stop(): boolean;
  /** The USB printers attached now, whether or not a monitor runs. Throws
   * "Internal error." when the system fails it (on Linux also
   * "libudev.so.1 could not be loaded." and the loader's reason). */
  list(): Printer[];
}

/** The Lua host add-on. */
export declare const vimbrel: Vimbrel;
/** The USB printer monitor add-on. */
export declare const sentrel: Sentrel;
