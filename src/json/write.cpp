/*
 * Every function here wraps its target, a string or a descriptor, in a sink and hands it to the
 * emit templates, so both targets share one formatting code.
 */
#include "json/write.hpp"

#include "json/emit.hpp"

namespace json {

using emit::FdSink;
using emit::put_double;
using emit::put_quoted;
using emit::StringSink;

namespace {

// Turns the run-time style into a template argument once per document, before any value is
// written.
template <class Sink>
void put_document(const Value& value, Style style, Sink& sink) {
  if (style == Style::Pretty) {
    emit::put_value<Sink, true>(value, sink, 0);
  } else {
    emit::put_value<Sink, false>(value, sink, 0);
  }
}

}  // namespace

void write(const Value& value, Style style, std::string& out) {
  StringSink sink(out);
  put_document(value, style, sink);
}

std::string to_text(const Value& value, Style style) {
  std::string out;
  out.reserve(256);  // a request body or an error's document, mostly, in one allocation
  write(value, style, out);
  return out;
}

util::Result<void> write_to_fd(const Value& value, Style style, int fd, std::string_view trailer) {
  FdSink sink(fd);
  put_document(value, style, sink);
  sink.append(trailer);
  // Neither step above reports a result here, so a failed write reaches the caller only through
  // this call, which must come last.
  return sink.finish();
}

void append_quoted(std::string_view text, std::string& out) {
  StringSink sink(out);
  put_quoted(text, sink);
}

void append_double(double d, std::string& out) {
  StringSink sink(out);
  put_double(d, sink);
}

}  // namespace json
