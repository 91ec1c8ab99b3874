// The builder, compiled once per environment as a factory that is given
// Object.prototype (`proto`, which never changes for a realm) and returns
// [put, build]: put(base, ...values) keeps the record's names and string
// values by number, in batches; build(indicesFree, record, length, tables,
// base, ...values) takes the last batch, makes the objects and returns the
// first (the root), or undefined when some name or number key is a
// property of Object.prototype; indicesFree says that Object.prototype has
// no array-index property, so number keys that are array indices need no
// check. A small result is one call of build.
// Both read nothing from the page's globals; the reads of a typed array's
// elements, of a rest parameter's elements and of a prototype-less object
// never consult a prototype the page could have changed.
//
// The record is described in record.h (the kinds of keys and values, the
// blocks); the batches hold kPutBatch (1024) values each.
(function (proto) {
  // The batches as they came (kPutBatch values each): kept, not copied,
  // so that a large result makes no growing array.
  var batches = { __proto__: null };
  var unsafe = false;
  function put(base, ...values) {
    keep(base, values);
  }
  // Takes one batch. build calls it with its array rather than spreading
  // the array into put: a spread runs the array iterator, which the page
  // can replace.
  function keep(base, values) {
    if (base === 0) {
      batches = { __proto__: null };
      unsafe = false;
    }
    for (var i = 0; i < values.length; i++) {
      var value = values[i];
      if (typeof value === "string" && value in proto) unsafe = true;
    }
    batches[base >>> 10] = values;
  }
  function build(indicesFree, record, length, tables, base, ...values) {
    keep(base, values);
    var objects = { __proto__: null }, result;
    if (!unsafe) {
      for (var t = 0; t < tables; t++) objects[t] = {};
      result = objects[0];
      for (var i = 0; i < length && result !== undefined; ) {
        var object = objects[record[i]], end = i + 2 + 4 * record[i + 1];
        for (i += 2; i < end; i += 4) {
          var key = record[i + 1], kind = record[i + 2], value = record[i + 3];
          value = kind === 0 ? value : kind === 1 ? false : kind === 2 ? true :
                  kind === 3 ? undefined : kind === 4 ? objects[value] : batches[value >>> 10][value & 1023];
          // Names and number keys are stored at two sites, so that each
          // sees fewer kinds of store and V8 keeps both fast.
          if (record[i] === 0) {
            object[batches[key >>> 10][key & 1023]] = value;
          } else if (!(indicesFree && key >>> 0 === key && key !== 4294967295) && key in proto) {
            result = undefined;
            break;
          } else {
            object[key] = value;
          }
        }
      }
    }
    batches = { __proto__: null };
    unsafe = false;
    return result;
  }
  return [put, build];
})
