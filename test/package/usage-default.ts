// Compiled with `tsc --noEmit --strict --esModuleInterop` under --module
// commonjs and --module nodenext against the installed package: the whole
// package as a default import beside named imports, in a CommonJS module.
import addons, { vimbrel, sentrel } from 'vimbrel-sentrel';
import type { LuaObject, Vimbrel, Sentrel } from 'vimbrel-sentrel';

const host: Vimbrel = addons.vimbrel;
const monitor: Sentrel = addons.sentrel;
const lua: LuaObject = host.new('engine.so');
lua.free();
const sameHost: Vimbrel = vimbrel;
const sameMonitor: Sentrel = sentrel;
void monitor;
void sameHost;
void sameMonitor;
// @ts-expect-error the default export has no other add-on
void addons.other;
