// The "index" answer's body made and read as a stream: a folder of many files is never held as one
// text on either computer.
#include <algorithm>

#include "base/format.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync {

namespace {

// Makes the listing's text piece by piece: {"files":<index>,"base":<index>[,"refused":[...]]},
// each index as WriteIndex writes it.
class listingText : public Body {
 public:
  listingText(std::shared_ptr<const Index> files, std::shared_ptr<const Index> base,
              std::vector<std::string> refused)
      : files_(std::move(files)), base_(std::move(base)), refused_(std::move(refused)) {}

  // The length of the whole text, made piece by piece without being kept.
  int64_t Length() {
    int64_t size = 0;
    while (fill()) size += static_cast<int64_t>(buf_.size());
    return size;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == buf_.size() && fill()) {
    }
    const size_t k = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  // The next piece into buf_; false at the end of the text.
  bool fill() {
    buf_.clear();
    pos_ = 0;
    while (buf_.size() < detail::kPiece && stage_ != kDone) {
      switch (stage_) {
        case kFiles:
          buf_ += "{\"files\":";
          startIndex(*files_);
          break;
        case kBase:
          buf_ += ",\"base\":";
          startIndex(*base_);
          break;
        case kEntries:
          if (it_ == end_) {
            if (!empty_) buf_ += '}';
            stage_ = next_;
            break;
          }
          if (it_ != begin_) buf_ += ',';
          appendEntry(buf_, it_->first, it_->second);
          ++it_;
          break;
        case kTail:
          if (!refused_.empty()) buf_ += ",\"refused\":" + base::json::Marshal(refused_);
          buf_ += '}';
          stage_ = kDone;
          break;
        case kDone:
          break;
      }
    }
    return !buf_.empty();
  }
  void startIndex(const Index& index) {
    empty_ = index.empty();
    buf_ += empty_ ? "null" : "{";
    begin_ = it_ = index.begin();
    end_ = index.end();
    next_ = stage_ == kFiles ? kBase : kTail;
    stage_ = kEntries;
  }

  enum Stage { kFiles, kBase, kEntries, kTail, kDone };
  std::shared_ptr<const Index> files_, base_;
  std::vector<std::string> refused_;
  Stage stage_ = kFiles;
  Stage next_ = kBase;  // after the index being written
  Index::const_iterator begin_, it_, end_;
  bool empty_ = false;
  std::string buf_;
  size_t pos_ = 0;
};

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

std::unique_ptr<Body> listingBody(std::shared_ptr<const Index> files,
                                  std::shared_ptr<const Index> base,
                                  std::vector<std::string> refused) {
  return std::make_unique<listingText>(std::move(files), std::move(base), std::move(refused));
}

int64_t listingSize(std::shared_ptr<const Index> files, std::shared_ptr<const Index> base,
                    std::vector<std::string> refused) {
  return listingText(std::move(files), std::move(base), std::move(refused)).Length();
}

// The listing's indexes are shared with it, not copied.
std::unique_ptr<Body> listingBody(std::shared_ptr<const Listing> listing) {
  std::shared_ptr<const Index> files(listing, &listing->files), base(listing, &listing->base);
  return listingBody(std::move(files), std::move(base), listing->refused);
}

int64_t listingSize(const std::shared_ptr<const Listing>& listing) {
  std::shared_ptr<const Index> files(listing, &listing->files), base(listing, &listing->base);
  return listingSize(std::move(files), std::move(base), listing->refused);
}

base::Result<Listing> readListing(Body& body, size_t limit) {
  listingReader reader;
  size_t total = 0;
  char buf[detail::kPiece];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > limit)
      return base::Fail(
          base::Errorf("the listing is longer than %d MiB", static_cast<int64_t>(limit >> 20)));
    if (base::Error err = reader.Feed(std::string_view(buf, *n))) return base::Fail(err);
  }
  return reader.Finish();
}

}  // namespace zorv::devsync
