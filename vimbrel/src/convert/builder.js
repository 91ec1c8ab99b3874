// The builder, compiled once per environment as a factory that is given
// Object.prototype (`proto`, which never changes for a realm),
// `define(object, key, value)`, a native function that defines an own data
// property whatever the prototype holds, Array.prototype (`arrayProto`),
// and `kinds`, the numbers of the record's kinds by their names in record.h
// (kNamedKey, kNumber, ...: the numbers are written only there), and
// returns build:
//
//   build(record, length, indicesFree, first, last, newNames, ...names, ...values)
//
// takes one chunk of the walk record (`length` numbers of `record`; the
// format is described in record.h), the `newNames` names made since the
// last chunk and the chunk's string values, and makes and fills the objects
// that the chunk describes. Objects and names are kept from chunk to chunk:
// `first` starts afresh, `last` lets go of them after this chunk. Returns
// the root object. `indicesFree` says that Object.prototype has no
// array-index property, so number keys that are array indices need no
// check. A table that converts to an Array is made as one where it is
// first met (value kind kArrayTable; the root when `first` is
// kArrayRootFirst); its keys are its
// indices, each checked against Array.prototype, which the page may have
// given index properties.
//
// A plain assignment could reach page code (a setter) or be refused (a
// read-only property) only where Object.prototype has a property of that
// name: such names and number keys are defined through `define` instead.
// Nothing here reads the page's globals; the reads of a typed array's
// elements, of a rest parameter's elements and of a prototype-less object
// never consult a prototype the page could have changed.
(function (proto, define, arrayProto, kinds) {
  var kNamedKey = kinds.kNamedKey, kNumber = kinds.kNumber, kFalse = kinds.kFalse, kTrue = kinds.kTrue,
      kUndefined = kinds.kUndefined, kTable = kinds.kTable, kArrayTable = kinds.kArrayTable,
      kArrayRootFirst = kinds.kArrayRootFirst;
  var objects = null, names = null, knownNames = 0, unsafe = null, unsafeCount = 0, arrays = null;
  function object(number) {
    var found = objects[number];
    if (found === undefined) {
      found = {};
      objects[number] = found;
    }
    return found;
  }
  function array(number) {
    var made = [];
    objects[number] = made;
    arrays[number] = true;
    return made;
  }
  function build(record, length, indicesFree, first, last, newNames, ...values) {
    if (first) {
      objects = { __proto__: null };
      names = { __proto__: null };
      unsafe = { __proto__: null };
      knownNames = 0;
      unsafeCount = 0;
      arrays = { __proto__: null };
      if (first === kArrayRootFirst) array(0);
    }
    for (var n = 0; n < newNames; n++) {
      var name = values[n];
      if (name in proto) {
        unsafe[knownNames] = true;
        unsafeCount++;
      }
      names[knownNames++] = name;
    }
    for (var i = 0; i < length; ) {
      var target = object(record[i]), end = i + 2 + 4 * record[i + 1];
      var isArray = arrays[record[i]] === true;
      for (i += 2; i < end; i += 4) {
        var key = record[i + 1], kind = record[i + 2], value = record[i + 3];
        value = kind === kNumber ? value : kind === kFalse ? false : kind === kTrue ? true :
                kind === kUndefined ? undefined : kind === kTable ? object(value) :
                kind === kArrayTable ? array(value) : values[newNames + value];
        // Names and number keys are stored at two sites, so that each
        // sees fewer kinds of store and V8 keeps both fast.
        if (record[i] === kNamedKey) {
          if (unsafeCount !== 0 && unsafe[key] === true) define(target, names[key], value);
          else target[names[key]] = value;
        } else if (isArray) {
          if (key in arrayProto) define(target, key, value);
          else target[key] = value;
        } else if (!(indicesFree && key >>> 0 === key && key !== 4294967295) && key in proto) {
          define(target, key, value);
        } else {
          target[key] = value;
        }
      }
    }
    var root = objects[0];
    if (last) {
      objects = null;
      names = null;
      unsafe = null;
      arrays = null;
    }
    return root;
  }
  return build;
})
