// Compiled with `tsc --noEmit --strict` against the installed package: how
// an application uses the types, and calls that must not type-check.
import * as addons from 'vimbrel-sentrel';
import { vimbrel, sentrel, EngineRefusalError, LuaObject, LuaValue, Printer, PrinterEvent } from 'vimbrel-sentrel';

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
