// The source text of a shape's creator, for the JavaScript builder (see
// builder.js): pure text, compiled by build_js.cpp's compileShape.
#pragma once

#include <string>
#include <vector>

// The creator of the shape of `names` (as they are, in the order of the
// pairs) with the value kinds `kinds` (record.h, each from kNumber to
// kMadeTable): `function (r, i, n, o, v, s, d, gap)`, which makes the table
// of the block at r[i] from one object literal, then goes on with the
// blocks that follow while each is of the same shape (the names of the
// first block, the same kinds), not made yet and not holding itself where
// its kind is kTable, or holds one pair that puts a made table under an
// array index (below 2^31) of a made object; it returns where the first
// block it did not make begins. Each name is written as a string literal
// that holds its UTF-16 code units (printable ASCII as itself, every other
// unit escaped), "__proto__" as a computed name, so no name can become
// code.
std::u16string shapeSource(const std::vector<std::u16string>& names, const std::vector<double>& kinds);
