#include "stats/input.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pf::stats {

LineBuffer::LineBuffer() : buf_(new char[kCapacity]) {}

void LineBuffer::commit(std::size_t n, Analysis& a) {
  char* p = buf_.get();
  char* const end = p + used_ + n;
  if (skipping_) {
    auto* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) {
      used_ = 0;
      return;
    }
    skipping_ = false;
    p = nl + 1;
  }
  p += a.lines(p, end) - p;
  const auto tail = static_cast<std::size_t>(end - p);
  if (tail > kMaxLine) {
    a.tooLongLine();
    skipping_ = true;
    used_ = 0;
    return;
  }
  if (p != buf_.get()) std::memmove(buf_.get(), p, tail);
  used_ = tail;
}

void LineBuffer::finish(Analysis& a) {
  if (used_ > 0 && !skipping_) a.tornLine();
  used_ = 0;
  skipping_ = false;
}

namespace {

std::size_t readSize(const LineBuffer& b) { return std::min(b.room(), LineBuffer::kReadSize); }

// Inflates gzip members one after another (logrotate's files hold one; concatenated ones are
// read as one stream), `first` being the bytes already read.
bool inflateAll(InputFile& f, std::string first, LineBuffer& lines, Analysis& a,
                std::string& error) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    error = "cannot start decompressing";
    return false;
  }
  std::unique_ptr<unsigned char[]> in(new unsigned char[LineBuffer::kReadSize]);
  std::memcpy(in.get(), first.data(), first.size());
  z.next_in = in.get();
  z.avail_in = static_cast<uInt>(first.size());
  bool eof = false;
  bool ok = true;
  for (;;) {
    if (z.avail_in == 0 && !eof) {
      const long long n = f.read(reinterpret_cast<char*>(in.get()), LineBuffer::kReadSize);
      if (n < 0) {
        error = "read failed";
        ok = false;
        break;
      }
      if (n == 0) eof = true;
      z.next_in = in.get();
      z.avail_in = static_cast<uInt>(n);
    }
    if (z.avail_in == 0 && eof) {
      error = "compressed data ends early";
      ok = false;
      break;
    }
    const std::size_t room = readSize(lines);
    z.next_out = reinterpret_cast<unsigned char*>(lines.space());
    z.avail_out = static_cast<uInt>(room);
    const int r = inflate(&z, Z_NO_FLUSH);
    lines.commit(room - z.avail_out, a);
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0 && !eof) {
        const long long n = f.read(reinterpret_cast<char*>(in.get()), LineBuffer::kReadSize);
        if (n <= 0) break;
        z.next_in = in.get();
        z.avail_in = static_cast<uInt>(n);
      }
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      error = "corrupt compressed data";
      ok = false;
      break;
    }
  }
  inflateEnd(&z);
  return ok;
}

// Reads a regular file in place, a window of it mapped at a time, up to the size it has now, and
// leaves the file at the start of the line that is still unfinished there. A file that cannot be
// mapped at all (standard input) is read on from where it is, `head` its bytes read so far. False
// when the file was truncated while it was read.
bool readMapped(InputFile& f, std::uint64_t size, std::string_view head, LineBuffer& lines,
                Analysis& a, std::string& error) {
  constexpr std::size_t kWindow = kMappedWindow;
  static_assert(kWindow > 2 * LineBuffer::kMaxLine);
  const std::size_t page = MappedFile::pageSize();
  std::uint64_t at = 0;   // where the line not yet taken starts
  bool skipping = false;  // through a line counted as too long
  while (at < size && page > 0) {
    const std::uint64_t base = at / page * page;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size - base));
    const auto m = MappedFile::map(f, base, length);
    if (!m && at == 0) {
      std::memcpy(lines.space(), head.data(), head.size());
      lines.commit(head.size(), a);
      return true;
    }
    if (!m) break;  // read from `at` on instead
    const char* p = m->data() + (at - base);
    const char* const end = m->data() + length;
    if (skipping) {
      const auto* nl =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      p = nl == nullptr ? end : nl + 1;
      skipping = nl == nullptr;
    }
    const char* const rest = a.lines(p, end);
    if (m->shrank()) {
      if (rest != end) a.tornLine();
      error = "the file was truncated while it was read";
      return false;
    }
    if (static_cast<std::size_t>(end - rest) > LineBuffer::kMaxLine) {
      a.tooLongLine();
      skipping = true;
      at = base + length;
    } else if (!skipping) {
      at = base + static_cast<std::uint64_t>(rest - m->data());
    } else {
      at = base + length;
    }
    if (base + length == size) break;
  }
  if (skipping) lines.skipRestOfLine();
  if (!f.seek(at)) {
    error = "read failed";
    return false;
  }
  return true;
}

}  // namespace

bool readWhole(const std::string& path, Analysis& a, std::string& error) {
  auto f = InputFile::open(path, error);
  if (!f) return false;
  LineBuffer lines;
  // The first bytes tell a gzip stream from plain text.
  std::string head;
  while (head.size() < 2) {
    char c[2];
    const long long n = f->read(c, 2 - head.size());
    if (n < 0) {
      error = "read failed";
      return false;
    }
    if (n == 0) break;
    head.append(c, static_cast<std::size_t>(n));
  }
  if (head.size() == 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
      static_cast<unsigned char>(head[1]) == 0x8b) {
    const bool ok = inflateAll(*f, head, lines, a, error);
    lines.finish(a);
    return ok;
  }
  if (const auto size = f->size(); size && *size > 0 && MappedFile::pageSize() > 0) {
    // In place; what the file holds beyond the size it had is read on below.
    if (!readMapped(*f, *size, head, lines, a, error)) return false;
  } else {
    std::memcpy(lines.space(), head.data(), head.size());
    lines.commit(head.size(), a);
  }
  for (;;) {
    const long long n = f->read(lines.space(), readSize(lines));
    if (n < 0) {
      error = "read failed";
      lines.finish(a);
      return false;
    }
    if (n == 0) break;
    lines.commit(static_cast<std::size_t>(n), a);
  }
  lines.finish(a);
  return true;
}

struct Follower::Followed {
  InputFile file;
  FileIdentity identity;
  LineBuffer lines;
  std::uint64_t offset = 0;
  std::string tail;  // the last bytes read, to notice a file truncated and written anew
  int quietSteps = 0;
};

Follower::Follower(std::string path, Analysis& a) : path_(std::move(path)), a_(a) {}

Follower::~Follower() = default;

bool Follower::open() {
  std::string error;
  auto f = InputFile::open(path_, error);
  if (!f) return false;
  const auto id = f->identity();
  if (!id) return false;
  current_ = std::make_unique<Followed>();
  current_->file = std::move(*f);
  current_->identity = *id;
  return true;
}

bool Follower::drain(Followed& f) {
  constexpr std::size_t kTail = 256;
  bool any = false;
  for (;;) {
    const long long n = f.file.read(f.lines.space(), readSize(f.lines));
    if (n <= 0) return any;
    any = true;
    const auto got = static_cast<std::size_t>(n);
    const char* data = f.lines.space();
    if (got >= kTail) {
      f.tail.assign(data + got - kTail, kTail);
    } else {
      f.tail.append(data, got);
      if (f.tail.size() > kTail) f.tail.erase(0, f.tail.size() - kTail);
    }
    f.offset += got;
    f.lines.commit(got, a_);
  }
}

bool Follower::truncated(Followed& f) {
  const auto size = f.file.size();
  if (!size) return false;
  if (*size < f.offset) return true;
  if (f.tail.empty()) return false;
  // Truncated and written past the old end again: the bytes before the old end changed.
  std::string now(f.tail.size(), '\0');
  const long long n = f.file.readAt(now.data(), now.size(), f.offset - f.tail.size());
  return n == static_cast<long long>(now.size()) && now != f.tail;
}

bool Follower::step() {
  bool any = false;
  if (!current_ && !open()) return false;
  if (const auto id = identityOf(path_); id && *id != current_->identity) {
    // Renamed away: the old file is read on while it grows, and a new one takes the name.
    if (previous_) previous_->lines.finish(a_);
    previous_ = std::move(current_);
    if (!open()) return true;
    any = true;
  } else if (truncated(*current_)) {
    current_->lines.finish(a_);
    current_->file.rewind();
    current_->offset = 0;
    current_->tail.clear();
    any = true;
  }
  if (previous_) {
    if (drain(*previous_)) {
      previous_->quietSteps = 0;
      any = true;
    } else if (++previous_->quietSteps >= 3 && current_->offset > 0) {
      // Its writer has moved on to the new file.
      previous_->lines.finish(a_);
      previous_.reset();
    }
  }
  if (drain(*current_)) any = true;
  return any;
}

}  // namespace pf::stats
