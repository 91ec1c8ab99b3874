// The source of a shape's creator (shape_source.h).
#include "convert/shape_source.h"

#include "convert/record.h"

namespace {

// Appends `number` in decimal to `source`.
void appendNumber(std::u16string& source, size_t number) {
  char16_t digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) source += digits[--count];
}

// Appends `name` as a property name of an object literal: a string literal
// that holds its UTF-16 code units as they are (printable ASCII as itself,
// every other unit escaped, lone surrogates included). "__proto__" is a
// computed name: the plain one would set the literal's prototype instead.
void appendName(std::u16string& source, const std::u16string& name) {
  static const char kHex[] = "0123456789abcdef";
  const bool computed = name == u"__proto__";
  if (computed) source += u'[';
  source += u'"';
  for (const char16_t unit : name) {
    if (unit >= 0x20 && unit < 0x7f && unit != u'"' && unit != u'\\') {
      source += unit;
    } else {
      source += u"\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        source += static_cast<char16_t>(kHex[(unit >> shift) & 0xf]);
    }
  }
  source += u'"';
  if (computed) source += u']';
}

// Appends the value of the pair whose value kind is at r[i + at - 1] and
// value at r[i + at], as a creator reads it (see builder.js): as
// its kind says, or through d for kinds read no faster inline.
void appendValue(std::u16string& source, double kind, size_t at) {
  switch (static_cast<int>(kind)) {
    case kNumber: source += u"r[i + "; break;
    case kFalse: source += u"false"; return;
    case kTrue: source += u"true"; return;
    case kUndefined: source += u"undefined"; return;
    case kMadeTable: source += u"o[r[i + "; break;
    case kStored: source += u"v[s + (r[i + "; break;
    default:
      source += u"d(r[i + ";
      appendNumber(source, at - 1);
      source += u"], r[i + ";
      appendNumber(source, at);
      source += u"])";
      return;
  }
  appendNumber(source, at);
  source += kind == kNumber ? u"]" : kind == kMadeTable ? u"] | 0]" : u"] | 0)]";
}

// Appends " || r[i + at] !== value" (or ===).
void appendTest(std::u16string& source, size_t at, const char16_t* test, const std::u16string& value) {
  source += u" || r[i + ";
  appendNumber(source, at);
  source += u"] ";
  source += test;
  source += u' ';
  source += value;
}

std::u16string numberText(size_t number) {
  std::u16string text;
  appendNumber(text, number);
  return text;
}

}  // namespace

std::u16string shapeSource(const std::vector<std::u16string>& names, const std::vector<double>& kinds) {
  const size_t count = names.size();
  // The object literal of the block at r[i].
  std::u16string literal = u"{";
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) literal += u", ";
    appendName(literal, names[k]);
    literal += u": ";
    appendValue(literal, kinds[k], 4 * k + 5);
  }
  literal += u"}";
  const std::u16string size = numberText(2 + 4 * count);
  // One loop: each turn makes a block of the shape, or puts a made table
  // under an array index. With a second loop nested in it for the latter,
  // V8's code for a chain of tables took a fifth longer, more than all the
  // tests cost. Where shapes are used, no prototype has an index property,
  // so an index stored in an object or an Array reaches no page code.
  std::u16string source = u"(function (r, i, n, o, v, s, d, gap) {\n  var a = i, t = 0;\n  o[r[i] | 0] = " +
                          literal + u";\n  i += " + size +
                          u";\n  while (i < n) {\n    var h = r[i + 1];\n    if (h === " + numberText(count) +
                          u" && r[i + 2] === " + numberText(kNamedKey) +
                          u") {\n      t = r[i] | 0;\n      if (o[t] !== undefined || t > o.length + gap";
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) appendTest(source, 4 * k + 2, u"!==", numberText(kNamedKey));
    appendTest(source, 4 * k + 3, u"!==", u"r[a + " + numberText(4 * k + 3) + u"]");
    appendTest(source, 4 * k + 4, u"!==", numberText(static_cast<size_t>(kinds[k])));
    if (kinds[k] == kTable) appendTest(source, 4 * k + 5, u"===", u"t");
  }
  source += u") return i;\n      o[t] = " + literal + u";\n      i += " + size +
            u";\n    } else if (h === 1 && r[i + 2] !== " + numberText(kNamedKey) + u" && r[i + 4] === " +
            numberText(kMadeTable) +
            u") {\n"
            u"      var index = r[i + 3] | 0, into = o[r[i] | 0];\n"
            u"      if (index !== r[i + 3] || index < 0 || into === undefined) return i;\n"
            u"      into[index] = o[r[i + 5] | 0];\n"
            u"      i += 6;\n"
            u"    } else {\n"
            u"      return i;\n"
            u"    }\n"
            u"  }\n"
            u"  return i;\n"
            u"})";
  return source;
}
