// Types of the two add-ons, as `require('vimbrel-sentrel')` gives them.
// Reading `vimbrel` or `sentrel` loads that add-on; on a platform without a
// binary for it the read throws an Error whose code is
// 'ERR_NO_PREBUILT_BINARY' and whose message names the platform and where
// the add-on is available.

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

/** One Lua host: one load of an engine library and, once dostring has run,
 * one Lua state in it. Every method throws a plain Error ("Invalid
 * argument", "No such file or directory", "No such device") when it refuses
 * a call or the engine reports a failure. */
export interface LuaObject {
  /** Runs Lua's system.shutdown() and closes the Lua state, if there is one;
   * the next dostring starts a fresh state. Throws "Device or resource busy"
   * while one of this object's chunks is running. */
  close(): void;
  /** The engine's mountROMFS(archive, mountPoint); throws when it fails. */
  mount(archive: string, mountPoint: string): void;
  /** The engine's umountROMFS(mountPoint); throws when it fails. */
  umount(mountPoint: string): void;
  /** The engine's initVROOTUTF8(root). */
  vroot(root: string): void;
  /** The engine's resetScore(). */
  reset(): void;
  /** Runs `source` as one Lua chunk and returns its last result, or
   * undefined when it returned nothing, nil or a value with no JavaScript
   * form. A chunk that fails is not thrown: its error goes to the
   * "asynchronous-luastderr" channel and the result is undefined. */
  dostring(source: string): LuaValue | undefined;
  /** Closes the Lua state and releases the engine library; afterwards every
   * method but close and free throws. Throws "Device or resource busy" while
   * one of this object's chunks is running. */
  free(): void;
}

export interface Vimbrel {
  /** Loads the engine library at `path` and binds its exports; throws
   * "No such file or directory" when it does not load or lacks one. */
  'new'(path: string): LuaObject;
}

export interface Sentrel {
  /** Starts the one USB printer monitor of the process: `callback` is called
   * with no arguments for every printer arrival or removal. False, without
   * an exception, when a monitor is already active. */
  start(callback: () => void): boolean;
  /** Asks the running monitor to stop; false when none is running. */
  stop(): boolean;
}

/** The Lua host add-on. */
export declare const vimbrel: Vimbrel;
/** The USB printer monitor add-on. */
export declare const sentrel: Sentrel;
