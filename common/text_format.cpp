/*
 * Expands a format text in one scan from left to right, taking the next argument for each verb it
 * knows. A FormatArg renders its plain text when it is built, so %s, %d and %v merely append it,
 * and only %f goes back to the number. Mismatches raise no error: a verb without an argument
 * leaves a MISSING mark, and surplus arguments are ignored.
 */
#include "common/text_format.h"

#include <cstdio>

namespace kestrova {

FormatArg::FormatArg(Duration duration) : kind_(Kind::Text), text_(format_duration(duration)) {}

FormatArg::FormatArg(const std::vector<std::string>& list) : kind_(Kind::Text) {
  text_ += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text_ += ' ';
    text_ += list[i];
  }
  text_ += ']';
}

FormatArg::FormatArg(double value) : kind_(Kind::Floating), floating_(value) {
  char buffer[64];
  // %g keeps six significant digits, so 1234567.0 reads 1.23457e+06; %f works from floating_ and
  // does not lose them.
  std::snprintf(buffer, sizeof buffer, "%g", value);
  text_ = buffer;
}

namespace {

void append_fixed(std::string& out, const FormatArg& arg, int decimals) {
  // An integer argument leaves floating_ at 0, so without this choice %.1f of 3 would print 0.0,
  // not 3.0.
  const double value =
      arg.kind() == FormatArg::Kind::Integer ? static_cast<double>(arg.integer()) : arg.floating();
  char buffer[400];
  // glibc rounds the exact binary value, ties to even: 2.5 gives "2", 3.5 gives "4".
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  out += buffer;
}

}  // namespace

std::string format_args(std::string_view format, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign that ends the text is literal; testing for it here also keeps the read of
    // format[i + 1] in range.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    bool plus = false;
    int decimals = -1;
    if (format[end] == '+') {
      plus = true;
      ++end;
    }
    if (end < format.size() && format[end] == '.') {
      ++end;
      // "%.f" therefore means no decimals, while a verb without a point keeps -1 and gets six.
      decimals = 0;
      while (end < format.size() && format[end] >= '0' && format[end] <= '9') {
        decimals = decimals * 10 + (format[end] - '0');
        ++end;
      }
    }
    if (end >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char kind = format[end];
    if (kind != 's' && kind != 'd' && kind != 'v' && kind != 'f') {
      // An unknown verb is copied and uses up no argument: "%5d" stops at the 5, and the d follows
      // as ordinary text.
      out.append(format.substr(i, end - i + 1));
      i = end;
      continue;
    }
    i = end;
    if (next >= count) {
      out += "%!";
      out += kind;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (kind == 'f') {
      append_fixed(out, arg, decimals < 0 ? 6 : decimals);
    } else if (kind == 'v' && plus) {
      out += arg.fields_text();
    } else {
      out += arg.text();
    }
  }
  return out;
}

}  // namespace kestrova
