// An index written and read as a stream of entries, so that a folder of many files never has to
// be held as one text.
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/oserror.hpp"
#include "base/utf8.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes outside a string that an index's reader acts on.
bool structural(char c) {
  return c == '"' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']';
}

const base::Error kNotAnIndex = base::New("the index isn't one JSON object");

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Takes word off the front of text when text starts with it.
bool take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// Takes a JSON integer in its plain form (no leading zeros, no fraction or exponent) that fits.
bool takeInt(std::string_view& text, int64_t* v) {
  const size_t digits = text.starts_with('-') ? 1 : 0;
  if (text.size() <= digits || text[digits] < '0' || text[digits] > '9') return false;
  if (text[digits] == '0' && text.size() > digits + 1 && text[digits + 1] >= '0' &&
      text[digits + 1] <= '9')
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *v);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

// Takes a JSON string that needs no unescaping: valid UTF-8, no escape, no control character.
bool takePlainString(std::string_view& text, std::string_view* v) {
  if (!take(text, "\"")) return false;
  const size_t end = text.find('"');
  if (end == std::string_view::npos) return false;
  const std::string_view s = text.substr(0, end);
  for (char c : s) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  if (!base::ValidUTF8(s)) return false;
  *v = s;
  text.remove_prefix(end + 1);
  return true;
}

// Reads one member in the form this program writes ("path":{"size":N,"mod":N,"sum":"...",
// "busy":true}, sum and busy left out when empty and false); false for any other form, which the
// full decoder reads instead.
bool quickMember(std::string_view text, std::string* path, Entry* entry) {
  std::string_view p, sum;
  Entry e;
  if (!takePlainString(text, &p) || !take(text, ":{\"size\":") || !takeInt(text, &e.Size) ||
      !take(text, ",\"mod\":") || !takeInt(text, &e.Mod))
    return false;
  if (take(text, ",\"sum\":")) {
    if (!takePlainString(text, &sum)) return false;
    e.Sum = sum;
  }
  if (take(text, ",\"busy\":true")) e.Busy = true;
  if (text != "}") return false;
  *path = p;
  *entry = std::move(e);
  return true;
}

}  // namespace

// As the codec writes the entry, without its general writer.
void appendEntry(std::string& out, const std::string& path, const Entry& entry) {
  base::json::AppendQuoted(out, path);
  out += ":{\"size\":";
  appendInt(out, entry.Size);
  out += ",\"mod\":";
  appendInt(out, entry.Mod);
  if (!entry.Sum.empty()) {
    out += ",\"sum\":";
    base::json::AppendQuoted(out, entry.Sum);
  }
  if (entry.Busy) out += ",\"busy\":true";
  out += '}';
}

base::Error WriteIndex(const Index& index,
                       const std::function<base::Error(std::string_view)>& out) {
  if (index.empty()) return out("null");
  std::string buf = "{";
  bool first = true;
  for (const auto& [path, entry] : index) {
    if (!first) buf += ',';
    first = false;
    appendEntry(buf, path, entry);
    if (buf.size() >= detail::kPiece) {
      if (base::Error err = out(buf)) return err;
      buf.clear();
    }
  }
  buf += '}';
  return out(buf);
}

base::Error IndexReader::Feed(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && !err_) {
    // Within a member, a run of bytes that changes nothing but the member's text is taken whole:
    // inside a string all but a quote and a backslash, outside one all but the structure.
    size_t run = i;
    if (state_ == State::kMembers && !escaped_) {
      while (run < piece.size() &&
             !(in_string_ ? piece[run] == '"' || piece[run] == '\\' : structural(piece[run])))
        run++;
      member_.append(piece.data() + i, run - i);
    }
    if (run < piece.size()) err_ = Take(piece[run++]);
    i = run;
  }
  return err_;
}

base::Error IndexReader::Take(char c) {
  switch (state_) {
    case State::kStart:
      if (Space(c)) return {};
      if (c == '{') {
        state_ = State::kMembers;
        return {};
      }
      state_ = State::kNull;
      word_ += c;
      return word_ == std::string_view("null").substr(0, word_.size()) ? base::Error{}
                                                                       : kNotAnIndex;
    case State::kNull:
      if (word_ == "null") {
        if (Space(c)) return {};
        return kNotAnIndex;
      }
      word_ += c;
      return word_ == std::string_view("null").substr(0, word_.size()) ? base::Error{}
                                                                       : kNotAnIndex;
    case State::kEnd:
      return Space(c) ? base::Error{} : kNotAnIndex;
    case State::kMembers:
      break;
  }
  if (in_string_) {
    member_ += c;
    detail::stepInString(c, in_string_, escaped_);
    return {};
  }
  if (depth_ == 0 && (c == ',' || c == '}')) {
    const bool blank = member_.find_first_not_of(" \t\r\n") == std::string::npos;
    if (c == '}' && blank && !after_comma_) {
      state_ = State::kEnd;
      return {};
    }
    if (base::Error err = EndMember()) return err;
    after_comma_ = c == ',';
    if (c == '}') state_ = State::kEnd;
    return {};
  }
  if (c == '"') in_string_ = true;
  if (c == '{' || c == '[') depth_++;
  if (c == '}' || c == ']') {
    if (depth_ == 0) return kNotAnIndex;
    depth_--;
  }
  member_ += c;
  return {};
}

// Decodes the member read so far ("path": {entry}) on its own.
base::Error IndexReader::EndMember() {
  std::string path;
  Entry entry;
  if (quickMember(member_, &path, &entry)) {
    member_.clear();
    // Written in ascending order, so each entry most often goes at the end.
    index_.insert_or_assign(index_.end(), std::move(path), std::move(entry));
    return {};
  }
  std::string text = "{" + member_ + "}";
  member_.clear();
  Index one;
  if (base::Error err = base::json::Unmarshal(text, &one)) return err;
  if (one.size() != 1) return kNotAnIndex;
  index_.insert_or_assign(std::move(one.begin()->first), std::move(one.begin()->second));
  return {};
}

base::Result<Index> IndexReader::Finish() {
  if (err_) return base::Fail(err_);
  if (state_ == State::kEnd || (state_ == State::kNull && word_ == "null")) {
    return std::move(index_);
  }
  return base::Fail(base::New("unexpected end of JSON input"));
}

base::Result<Index> ReadIndex(int fd, std::string_view path) {
  IndexReader reader;
  std::string buf(detail::kPiece, '\0');
  for (;;) {
    // The file layer reads whole files only; this reads piece by piece.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    if (base::Error err = reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return base::Fail(err);
    }
  }
  return reader.Finish();
}

}  // namespace zorv::devsync
