// The builder, compiled once per environment as a factory that is given
// Object.prototype (`proto`, which never changes for a realm),
// `define(object, key, value)`, a native function that defines an own data
// property whatever the prototype holds, Array.prototype (`arrayProto`),
// `kinds`, the numbers of the record's kinds by their names in record.h
// (kNamedKey, kNumber, ...: the numbers are written only there), and
// `compileShape(record, at, count, names)`, a native function that compiles
// the creator of a shape (the names and value kinds of the `count` pairs
// from record[at], the names in `names` by their numbers):
// `function (r, i, n, o, v, s, d, gap)`, which makes the table of the block
// at r[i] from one object literal whose properties are those names in that
// order, the k-th the value of the k-th pair read as its kind says (a
// number, a constant, the made table o[value], the stored value
// v[s + value], or d(kind, value) for any other kind), stores it in o, and
// goes on while the next block (before r[n]) is of the same shape, not made
// yet and not beyond o's end by more than `gap`, or puts a made table under
// an array index of a made object; it returns where the first block it did
// not make begins (undefined: no shapes);
// and returns build:
//
//   build(record, length, indicesFree, first, last, newNames, ...names, ...values)
//
// takes one chunk of the walk record (`length` numbers of `record`; the
// format is described in record.h), the `newNames` names made since the
// last chunk and the chunk's string values, and makes and fills the objects
// that the chunk describes. Objects and names are kept from chunk to chunk:
// `first` starts afresh, `last` lets go of them after this chunk. Returns
// the root object. `indicesFree` says that neither Object.prototype nor
// Array.prototype has an array-index property (and that Array.prototype
// inherits from Object.prototype alone), so number keys that are array
// indices need no check, and the objects, names and flags of a conversion
// whose first chunk says so are kept in Arrays, as are its shapes' tree.
// A table that converts to an Array is made as one where it is first met
// (value kind kArrayTable; the root when `first` is kArrayRootFirst); its
// keys are its indices, each checked against Array.prototype, which the
// page may have given index properties.
//
// A plain assignment could reach page code (a setter) or be refused (a
// read-only property) only where Object.prototype has a property of that
// name: such names and number keys are defined through `define` instead.
// Nothing here reads the page's globals; the reads of a typed array's
// elements, of a rest parameter's elements and of a prototype-less object
// never consult a prototype the page could have changed, and those of an
// Array's missing elements happen only where `indicesFree` said that the
// prototypes they consult hold no index.
(function (proto, define, arrayProto, kinds, compileShape) {
  var kNamedKey = kinds.kNamedKey, kNumber = kinds.kNumber, kFalse = kinds.kFalse, kTrue = kinds.kTrue,
      kUndefined = kinds.kUndefined, kTable = kinds.kTable, kArrayTable = kinds.kArrayTable,
      kMadeTable = kinds.kMadeTable, kArrayRootFirst = kinds.kArrayRootFirst;
  // Shapes: a table whose first block holds only names, at most kShapeNames,
  // is made by the creator of its shape (the names and their values'
  // kinds), compiled by compileShape the second time the shape is seen and
  // kept for the environment: one object literal, which defines own data
  // properties (no setter runs, whatever the prototype holds) at the cost
  // of a literal, with none of the generic stores' work; the creator goes on
  // with the blocks that follow while they are of its shape or put a made
  // table in a list (a list of records), in one call. At most kShapes
  // creators and kShapeTexts shapes' texts (of at most kShapeText characters
  // each) are kept. Shapes are used only by conversions that keep their
  // objects in an Array (`packed`: many tables, prototypes without index
  // properties): for a few tables, finding the shape and copying a literal
  // cost more than the generic stores.
  var kShapeNames = 16, kShapes = 512, kShapeTexts = 2048, kShapeText = 256;
  var kGap = 1000, packed = false, objects = null, names = null, knownNames = 0;
  var unsafe = null, unsafeCount = 0, arrays = null, arrayCount = 0;
  // The values of the chunk being built, from the first one after its names.
  var chunkValues = null, valuesStart = 0;
  // The shapes by their text, for the environment; how many there are and
  // how many have creators. `unshaped` stands for a sequence of names that
  // gets no shape.
  var shapes = { __proto__: null }, shapeTexts = 0, creators = 0;
  var unshaped = { seen: 0, creator: null };
  // The sequences of name numbers met in this conversion, as a tree: each
  // node holds the shape of the names that lead to it. Tables of one shape
  // often come one after another: the last block made by a creator (its
  // first pair in this chunk, -1 for none) and that creator are kept, and
  // a block with the same names takes it without a walk down the tree.
  var tree = null, lastAt = -1, lastCount = 0, lastCreator = null;
  // The tree is used only where no prototype has an index property (see
  // build): a node's next nodes are an Array, whose missing elements then
  // read as a prototype-less object's do, and which V8 makes far faster.
  function node() {
    return { next: [], shape: null };
  }
  // An object of flags by number (unsafe names, Arrays), made at its first
  // flag: an Array where no prototype has an index property, else
  // prototype-less.
  function flagsObject() {
    return packed ? [] : { __proto__: null };
  }
  // Whether the `count` pairs from record[at], of the table `number`, have
  // the names and value kinds of those from record[lastAt], and none holds
  // the table itself (see creatorOf).
  function sameShape(record, at, count, number) {
    if (count !== lastCount) return false;
    for (var k = 1, end = 4 * count; k < end; k += 4) {
      var kind = record[at + k + 1];
      if (record[at + k - 1] !== kNamedKey || record[at + k] !== record[lastAt + k] ||
          kind !== record[lastAt + k + 1] || (kind === kTable && record[at + k + 2] === number)) return false;
    }
    return true;
  }
  // Fills the Array of objects up to `number` when storing there would
  // leave a gap of more than kGap elements, which V8 answers by turning
  // the Array into a dictionary (tables are numbered as they are met, but
  // made when their first block comes, after those they met).
  function reach(number) {
    for (var n = objects.length; n < number; n++) objects[n] = undefined;
  }
  function object(number) {
    if (packed && number > objects.length + kGap) reach(number);
    var found = objects[number];
    if (found === undefined) {
      found = {};
      objects[number] = found;
    }
    return found;
  }
  function array(number) {
    if (packed && number > objects.length + kGap) reach(number);
    var made = [];
    objects[number] = made;
    if (arrays === null) arrays = flagsObject();
    arrays[number] = true;
    arrayCount++;
    return made;
  }
  // A pair's value; the creators call it too.
  function decode(kind, value) {
    return kind === kNumber ? value : kind === kMadeTable ? objects[value | 0] :
           kind === kFalse ? false : kind === kTrue ? true :
           kind === kUndefined ? undefined : kind === kTable ? object(value | 0) :
           kind === kArrayTable ? array(value | 0) : chunkValues[valuesStart + (value | 0)];
  }
  // The creator of the `count` pairs from record[at], of the table
  // `number`, when they are all names, or null. A table that holds itself
  // gets none: its value would be made (as an object not yet made) before
  // the creator's object, and be another object.
  function creatorOf(record, at, count, number) {
    var here = tree;
    for (var i = at, end = at + 4 * count; i < end; i += 4) {
      if (record[i] !== kNamedKey || (record[i + 2] === kTable && record[i + 3] === number)) return null;
      // A name's number and its value's kind (kinds are below 8).
      var key = (record[i + 1] | 0) * 8 + (record[i + 2] | 0), next = here.next[key];
      if (next === undefined) {
        next = node();
        here.next[key] = next;
      }
      here = next;
    }
    var shape = here.shape;
    if (shape === null) {
      shape = shapeOf(record, at, count);
      here.shape = shape;
    }
    if (shape.creator === null && shape !== unshaped && ++shape.seen === 2 && creators < kShapes) {
      var made = compileShape(record, at, count, names);
      creators++;
      if (typeof made === 'function') shape.creator = made;
    }
    return shape.creator;
  }
  // The environment's shape of the names and value kinds of the `count`
  // pairs from record[at], by their text: each name's length, the name and
  // its value's kind.
  function shapeOf(record, at, count) {
    var text = '';
    for (var i = at, end = at + 4 * count; i < end; i += 4) {
      var name = names[record[i + 1]];
      text += name.length + ':' + name + (record[i + 2] | 0);
      if (text.length > kShapeText) return unshaped;
    }
    var shape = shapes[text];
    if (shape === undefined) {
      if (shapeTexts >= kShapeTexts) return unshaped;
      shape = { seen: 0, creator: null };
      shapes[text] = shape;
      shapeTexts++;
    }
    return shape;
  }
  function build(record, length, indicesFree, first, last, newNames, ...values) {
    if (first) {
      // Where no prototype has an array-index property, an Array's
      // missing elements read and write as a prototype-less object's do,
      // and V8 reaches them much faster.
      packed = indicesFree === true;
      objects = packed ? [] : { __proto__: null };
      names = indicesFree ? [] : { __proto__: null };
      unsafe = null;
      knownNames = 0;
      unsafeCount = 0;
      arrays = null;
      arrayCount = 0;
      tree = packed ? node() : null;
      if (first === kArrayRootFirst) array(0);
    }
    chunkValues = values;
    valuesStart = newNames;
    lastAt = -1;
    var target = null, targetNumber = -1, isArray = false;
    for (var n = 0; n < newNames; n++) {
      var name = values[n];
      if (name in proto) {
        if (unsafe === null) unsafe = flagsObject();
        unsafe[knownNames] = true;
        unsafeCount++;
      }
      names[knownNames++] = name;
    }
    for (var i = 0; i < length; ) {
      // Table numbers, counts and name numbers are integers (| 0 keeps
      // them from being boxed as doubles).
      var number = record[i] | 0, count = record[i + 1] | 0, end = i + 2 + 4 * count;
      if (packed && compileShape !== undefined && count <= kShapeNames && objects[number] === undefined) {
        var creator = lastAt >= 0 && sameShape(record, i + 2, count, number) ? lastCreator :
                      creatorOf(record, i + 2, count, number);
        if (creator !== null) {
          if (number > objects.length + kGap) reach(number);
          lastAt = i + 2;
          lastCount = count;
          lastCreator = creator;
          i = creator(record, i, length, objects, chunkValues, valuesStart, decode, kGap);
          continue;
        }
      }
      // Blocks of one table often come between others' (a table's pairs go
      // on after each table it met): the last one's target is kept.
      if (number !== targetNumber) {
        target = object(number);
        targetNumber = number;
        isArray = arrayCount !== 0 && arrays[number] === true;
      }
      for (i += 2; i < end; i += 4) {
        var key = record[i + 1], value = decode(record[i + 2], record[i + 3]);
        // Names and number keys are stored at two sites, so that each
        // sees fewer kinds of store and V8 keeps both fast.
        if (record[i] === kNamedKey) {
          var name = key | 0;
          if (unsafeCount !== 0 && unsafe[name] === true) define(target, names[name], value);
          else target[names[name]] = value;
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
    chunkValues = null;
    if (last) {
      objects = null;
      names = null;
      unsafe = null;
      arrays = null;
      tree = null;
    }
    return root;
  }
  return build;
})
