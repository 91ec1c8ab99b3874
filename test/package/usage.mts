// Compiled with `tsc --noEmit --strict --module nodenext` against the
// installed package: an ES module that imports the add-ons by name and the
// whole package as the default export.
import addons, { vimbrel, sentrel } from 'vimbrel-sentrel';
import type { LuaObject, NoPrebuiltBinaryError } from 'vimbrel-sentrel';

const lua: LuaObject = addons.vimbrel.new('engine.so');
const same: LuaObject = vimbrel.new('engine.so');
const answer = lua.dostring('return 6 * 7');
if (typeof answer === 'number') answer.toFixed(0);
sentrel.start(() => undefined);
sentrel.stop();
same.free();

function explain(error: unknown): string {
  const missing = error as NoPrebuiltBinaryError;
  if (missing.code === 'ERR_NO_PREBUILT_BINARY') return missing.message;
  // An engine that does not load: the message is always the same, the
  // cause says why.
  if (error instanceof Error && typeof error.cause === 'string') return `${error.message}: ${error.cause}`;
  return String(error);
}
void explain;
// @ts-expect-error the package has no other add-on
import { other } from 'vimbrel-sentrel';
void other;
