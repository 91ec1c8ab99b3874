// The package's entry point for ES modules:
//
//   import { vimbrel, sentrel } from 'vimbrel-sentrel';
//   import addons from 'vimbrel-sentrel';   // what require() gives
//
// The default export is index.js's exports object itself, so both entry
// points share one load of each add-on. Named exports are bound when the
// module is evaluated, so both add-ons are loaded then (index.js loads them
// only when they are read). An add-on that cannot be loaded on this platform
// does not fail the import: its name is bound to a stand-in whose every use
// throws the Error that loading it threw (ERR_NO_PREBUILT_BINARY where the
// package has no binary of it), as reading it from `addons` does.
import addons from './index.js';

function addonOrStandIn(name) {
  try {
    return addons[name];
  } catch (error) {
    const fail = () => {
      throw error;
    };
    return new Proxy(Object.create(null), {
      get: fail,
      has: fail,
      ownKeys: fail,
      getOwnPropertyDescriptor: fail,
      set: fail,
      defineProperty: fail,
      deleteProperty: fail,
    });
  }
}

export const vimbrel = addonOrStandIn('vimbrel');
export const sentrel = addonOrStandIn('sentrel');
export default addons;
