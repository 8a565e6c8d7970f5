// The "index" answer's body: made once as one text, which the answering computer keeps while its
// folder and base stay as they are, and taken whole by the asking computer, which decodes it only
// when it differs from the last one it planned from.
#include <algorithm>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync {

namespace {

// Appends an index as WriteIndex writes it: null when empty, else one object of its entries.
void appendIndex(std::string& out, const Index& index) {
  if (index.empty()) {
    out += "null";
    return;
  }
  out += '{';
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (it != index.begin()) out += ',';
    appendEntry(out, it->first, it->second);
  }
  out += '}';
}

const base::Error errNotAListing = base::New("the listing isn't one JSON object");

// Reads the listing's object as its text comes: each member's value goes, character by
// character, to an index reader ("files", "base") or is kept whole ("refused", small), and ends
// where its brackets close, or at a comma or the object's end for a plain value.
class listingReader {
 public:
  base::Error Feed(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size()) {
      // Inside a value, a run of bytes that changes nothing here goes on whole: inside a string
      // all but a quote and a backslash, outside one all but the structure.
      if (state_ == kValue && started_ && !escaped_) {
        size_t run = i;
        while (run < piece.size() &&
               !(in_string_ ? piece[run] == '"' || piece[run] == '\\' : structural(piece[run])))
          run++;
        if (run > i) {
          if (base::Error err = pass(piece.substr(i, run - i))) return err;
          i = run;
          continue;
        }
      }
      if (base::Error err = take(piece[i++])) return err;
    }
    return {};
  }
  base::Result<Listing> Finish() {
    if (state_ != kEnd) return base::Fail(base::New("unexpected end of JSON input"));
    return std::move(out_);
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool structural(char c) {
    return c == '"' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']';
  }

  // Bytes of a member's value to its reader: an index's, the kept text, or none.
  base::Error pass(std::string_view bytes) {
    if (key_ == "files" || key_ == "base") return index_.Feed(bytes);
    if (key_ == "refused") text_ += bytes;
    return {};
  }

  base::Error take(char c) {
    switch (state_) {
      case kStart:
        if (space(c)) return {};
        if (c != '{') return errNotAListing;
        state_ = kKey;
        return {};
      case kKey:
        if (space(c)) return {};
        if (c == '}' && !after_comma_) {
          state_ = kEnd;
          return {};
        }
        if (c != '"') return errNotAListing;
        key_.clear();
        state_ = kKeyText;
        return {};
      case kKeyText:
        if (c == '"') {
          state_ = kColon;
        } else if (c == '\\') {
          return errNotAListing;  // none of the listing's own keys needs an escape
        } else {
          key_ += c;
        }
        return {};
      case kColon:
        if (space(c)) return {};
        if (c != ':') return errNotAListing;
        startValue();
        return {};
      case kValue:
        return value(c);
      case kAfter:
        if (space(c)) return {};
        return endOfMember(c);
      case kEnd:
        return space(c) ? base::Error{} : errNotAListing;
    }
    return {};
  }

  void startValue() {
    state_ = kValue;
    started_ = false;
    depth_ = 0;
    in_string_ = escaped_ = false;
    index_ = IndexReader{};
    text_.clear();
  }

  // One character of a member's value, or the comma or bracket after a plain one.
  base::Error value(char c) {
    if (!started_ && space(c)) return {};
    started_ = true;
    bool last = false;
    if (in_string_) {
      detail::stepInString(c, in_string_, escaped_);
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      depth_++;
    } else if (c == '}' || c == ']') {
      if (depth_ == 0) {
        if (base::Error err = endValue()) return err;
        return endOfMember(c);
      }
      last = --depth_ == 0;
    } else if (c == ',' && depth_ == 0) {
      if (base::Error err = endValue()) return err;
      return endOfMember(c);
    }
    if (base::Error err = pass(std::string_view(&c, 1))) return err;
    if (!last) return {};
    state_ = kAfter;
    return endValue();
  }

  base::Error endValue() {
    if (key_ == "files" || key_ == "base") {
      auto index = index_.Finish();
      if (!index) return index.error();
      (key_ == "files" ? out_.files : out_.base) = std::move(*index);
    } else if (key_ == "refused") {
      if (base::Error err = base::json::Unmarshal(text_, &out_.refused)) return err;
      text_.clear();
    }
    return {};
  }

  base::Error endOfMember(char c) {
    if (c == ',') {
      state_ = kKey;
      after_comma_ = true;
      return {};
    }
    if (c == '}') {
      state_ = kEnd;
      return {};
    }
    return errNotAListing;
  }

  enum State { kStart, kKey, kKeyText, kColon, kValue, kAfter, kEnd };
  State state_ = kStart;
  std::string key_;
  bool after_comma_ = false;
  bool started_ = false, in_string_ = false, escaped_ = false;
  int depth_ = 0;
  IndexReader index_;
  std::string text_;
  Listing out_;
};

}  // namespace

std::string encodeListing(const Index& files, const Index& base,
                          const std::vector<std::string>& refused) {
  std::string out = "{\"files\":";
  appendIndex(out, files);
  out += ",\"base\":";
  appendIndex(out, base);
  if (!refused.empty()) out += ",\"refused\":" + base::json::Marshal(refused);
  out += '}';
  return out;
}

base::Result<listingPieces> takeListing(Body& body, size_t limit) {
  listingPieces out;
  auto hasher = base::Hasher::New("sha256");
  if (!hasher) return base::Fail(hasher.error());
  size_t total = 0;
  // Each piece is filled before the next is made: a link hands the text over in reads much
  // smaller than a piece (a data channel's messages), and a piece per read would hold several
  // times the text.
  std::string piece(detail::kPiece, '\0');
  size_t used = 0;
  for (;;) {
    auto n = body.Read(piece.data() + used, piece.size() - used);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > limit)
      return base::Fail(
          base::Errorf("the listing is longer than %d MiB", static_cast<int64_t>(limit >> 20)));
    hasher->Update(std::string_view(piece.data() + used, *n));
    used += *n;
    if (used == piece.size()) {
      out.pieces.push_back(std::move(piece));
      piece.assign(detail::kPiece, '\0');
      used = 0;
    }
  }
  if (used > 0) {
    piece.resize(used);
    piece.shrink_to_fit();  // the last piece holds only its own text
    out.pieces.push_back(std::move(piece));
  }
  out.sum = hasher->Finish();
  return out;
}

base::Result<Listing> decodeListing(const listingPieces& text) {
  listingReader reader;
  for (const std::string& piece : text.pieces)
    if (base::Error err = reader.Feed(piece)) return base::Fail(err);
  return reader.Finish();
}

}  // namespace zorv::devsync
