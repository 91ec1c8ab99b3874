#include "convert/record.h"

#include <cstring>

#include "errors/raise.h"

napi_value Record::view(napi_env env) {
  if (view_.IsEmpty()) {
    napi_value view;
    errors::check(env, napi_create_typedarray(env, napi_float64_array, capacity_, buffer_.Value(), 0, &view));
    view_ = Napi::Persistent(Napi::TypedArray(env, view));
  }
  return view_.Value();
}

void Record::grow(napi_env env) {
  const size_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
  void* bytes = nullptr;
  napi_value buffer;
  errors::check(env, napi_create_arraybuffer(env, capacity * sizeof(double), &bytes, &buffer));
  if (size_ > 0) std::memcpy(bytes, data_, size_ * sizeof(double));
  // Nothing else refers to the old buffer: detached, its memory goes back
  // now rather than at the next collection, which keeps the peak of a
  // growing record at one and a half times its size.
  if (!buffer_.IsEmpty()) napi_detach_arraybuffer(env, buffer_.Value());
  buffer_ = Napi::Persistent(Napi::ArrayBuffer(env, buffer));
  view_.Reset();
  data_ = static_cast<double*>(bytes);
  capacity_ = capacity;
}

void ConversionBuffersDeleter::operator()(ConversionBuffers* buffers) const { delete buffers; }
