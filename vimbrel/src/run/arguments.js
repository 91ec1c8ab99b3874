// The reader of run's `args`, compiled once per environment. It reads the
// whole array before any Lua runs and returns [record, bytes, text]: a
// Float64Array describing every value, a Uint8Array of the bytes of every
// ArrayBuffer, typed array and DataView, one after the other, and the text
// of every string, joined into one string (which the add-on takes as UTF-8
// in one call). The add-on copies them into a value tree of its own
// (run/arguments.h), in which:
//
//   record[0], record[1], record[2]: the record's length, the bytes' length,
//     the number of tables;
//   record[3]: the number of arguments, then each argument's value;
//   then each table, in the order the reader met them: 6 and n, then its
//     n values (an array: keys 1..n), or 7 and n, then n pairs of a key and
//     a value (a plain object: its own enumerable string keys);
//   then, after record[0] numbers, where each table's part starts (as an
//     index of the record from its fourth number on).
//
// A fourth element of the answer says that no value is a string or bytes,
// so that the add-on need not go through the values.
//
// A value is 0 (nil), 1 (false), 2 (true), 3 and the number, 4 and the
// length of a string (in UTF-16 units: its text next in `text`), 8 and the
// length of bytes (next in `bytes`), or 5 and the number of a table. An
// object met again (shared, or a cycle) is the same table.
//
// Reading may run page code (getters, proxies): that is the caller's own,
// and no Lua runs meanwhile. What the reader itself uses it takes from the
// globals once, when it is compiled, so that a page that replaces them
// later changes nothing here.
(function (maxDepth) {
  var call = Function.prototype.call;
  var uncurry = function (fn) { return call.bind(fn); };
  var getter = function (proto, name) { return uncurry(Object.getOwnPropertyDescriptor(proto, name).get); };
  var isArray = Array.isArray;
  var getPrototypeOf = Object.getPrototypeOf;
  var keysOf = Object.keys;
  var objectProto = Object.prototype;
  var F64 = Float64Array, U8 = Uint8Array, IdentityMap = Map, TypeErrorCtor = TypeError, ErrorCtor = Error;
  var mapGet = uncurry(Map.prototype.get), mapSet = uncurry(Map.prototype.set);
  var typedProto = getPrototypeOf(U8.prototype);
  var typedTag = getter(typedProto, Symbol.toStringTag);
  var typedBuffer = getter(typedProto, 'buffer');
  var typedOffset = getter(typedProto, 'byteOffset');
  var typedLength = getter(typedProto, 'byteLength');
  var viewBuffer = getter(DataView.prototype, 'buffer');
  var viewOffset = getter(DataView.prototype, 'byteOffset');
  var viewLength = getter(DataView.prototype, 'byteLength');
  var bufferLength = getter(ArrayBuffer.prototype, 'byteLength');
  var join = uncurry(Array.prototype.join);
  var identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
  var test = uncurry(RegExp.prototype.test);
  var stringify = JSON.stringify;

  // Buffers kept between reads; a read that starts while another one is
  // under way (a getter that calls run) takes fresh ones.
  var keptRecord = new F64(1024), keptBytes = new U8(4096), busy = false;

  // The bytes of a typed array, DataView or ArrayBuffer, or null.
  function bytesOf(value) {
    if (typedTag(value) !== undefined) return new U8(typedBuffer(value), typedOffset(value), typedLength(value));
    try {
      return new U8(viewBuffer(value), viewOffset(value), viewLength(value));
    } catch (e) {}
    try {
      bufferLength(value);
      return new U8(value);
    } catch (e) {}
    return null;
  }

  return function read(args) {
    var own = !busy;
    busy = true;
    try {
      return readAll(args, own ? keptRecord : new F64(256), own ? keptBytes : new U8(256), own);
    } finally {
      if (own) busy = false;
    }
  };

  function readAll(args, record, bytes, own) {
    var r = 4, b = 0;
    var tables = new IdentityMap(), queue = [], parents = [], keys = [], depths = [], texts = [], textCount = 0, byteValues = 0, starts = [];

    function path(table, key) {
      var parts = [];
      for (;;) {
        parts.push(typeof key === 'number' ? '[' + key + ']' :
                   test(identifier, key) ? '.' + key : '[' + stringify(key) + ']');
        if (table < 0) break;
        key = keys[table];
        table = parents[table];
      }
      var text = 'args';
      for (var i = parts.length - 1; i >= 0; i--) text += parts[i];
      return text;
    }

    function room(count) {
      if (r + count <= record.length) return;
      var grown = new F64(Math.max(2 * record.length, r + count));
      grown.set(record.subarray(0, r));
      record = grown;
    }

    function byteRoom(count) {
      if (b + count <= bytes.length) return;
      var grown = new U8(Math.max(2 * bytes.length, b + count));
      grown.set(bytes.subarray(0, b));
      bytes = grown;
    }

    function refuse(table, key, what) {
      throw new TypeErrorCtor(path(table, key) + ' cannot be passed to Lua: ' + what);
    }

    // Records one value; `table` and `key` say where it is, for messages.
    function value(v, table, key) {
      room(2);
      switch (typeof v) {
        case 'undefined':
          record[r++] = 0;
          return;
        case 'boolean':
          record[r++] = v ? 2 : 1;
          return;
        case 'number':
          record[r++] = 3;
          record[r++] = v;
          return;
        case 'string':
          record[r++] = 4;
          record[r++] = v.length;
          texts[textCount++] = v;
          return;
        case 'object': {
          if (v === null) {
            record[r++] = 0;
            return;
          }
          var known = mapGet(tables, v);
          if (known !== undefined) {
            record[r++] = 5;
            record[r++] = known;
            return;
          }
          var view = isArray(v) ? null : bytesOf(v);
          if (view !== null) {
            byteRoom(view.length);
            bytes.set(view, b);
            b += view.length;
            record[r++] = 8;
            record[r++] = view.length;
            byteValues++;
            return;
          }
          if (!isArray(v)) {
            var proto = getPrototypeOf(v);
            if (proto !== objectProto && proto !== null) refuse(table, key, 'an object that is not a plain object or an array');
          }
          var depth = table < 0 ? 1 : depths[table] + 1;
          if (depth > maxDepth) throw new ErrorCtor('Lua table nested too deeply');
          var number = queue.length;
          mapSet(tables, v, number);
          queue.push(v);
          parents.push(table);
          keys.push(key);
          depths.push(depth);
          record[r++] = 5;
          record[r++] = number;
          return;
        }
        case 'function':
          refuse(table, key, 'a function');
        case 'symbol':
          refuse(table, key, 'a symbol');
        case 'bigint':
          refuse(table, key, 'a bigint');
        default:
          refuse(table, key, 'a value of type ' + typeof v);
      }
    }

    var count = args.length;
    record[3] = count;
    for (var i = 0; i < count; i++) value(args[i], -1, i);
    for (var t = 0; t < queue.length; t++) {
      var object = queue[t];
      room(2);
      starts[t] = r - 3;
      if (isArray(object)) {
        var n = object.length;
        room(2 + 2 * n);
        record[r++] = 6;
        record[r++] = n;
        for (var j = 0; j < n; j++) {
          var item = object[j];
          if (typeof item === 'number') {
            record[r++] = 3;
            record[r++] = item;
          } else {
            value(item, t, j);
          }
        }
      } else {
        var names = keysOf(object);
        record[r++] = 7;
        record[r++] = names.length;
        for (var k = 0; k < names.length; k++) {
          var name = names[k];
          value(name, t, name);
          value(object[name], t, name);
        }
      }
    }
    record[0] = r;
    record[1] = b;
    record[2] = queue.length;
    room(queue.length);
    for (var s = 0; s < queue.length; s++) record[r + s] = starts[s];
    // Buffers that grew beyond 4 MiB and 1 MiB are not kept.
    if (own && record.length <= 524288 && bytes.length <= 1048576) {
      keptRecord = record;
      keptBytes = bytes;
    }
    return [record, bytes, join(texts, ''), textCount === 0 && byteValues === 0];
  }
})
