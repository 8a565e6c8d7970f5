/*
 * Turns engine downloads and the configuration into the records the browser receives, and
 * translates kind names both ways through one table. A list goes through toWire one download at a
 * time, which maps the kind, converts the times and works out the seconds left. Nothing here keeps
 * state between calls.
 */
#include "protocol/wire.hpp"

namespace zorv::protocol {

namespace {

// Engine kind and wire kind, one row each.
constexpr std::pair<std::string_view, std::string_view> kWireKinds[] = {
    {"http", "http"},
    {"stream", "ytdlp"},
};

}  // namespace

std::string wireKind(std::string_view engine_kind) {
  for (const auto& [engine, wire] : kWireKinds) {
    if (engine == engine_kind) return std::string(wire);
  }
  return "";
}

std::pair<engine::Kind, bool> kindFromWire(std::string_view wire_kind) {
  // An empty kind is a valid answer, so true with an empty string must be told apart from false
  // with an empty string, which marks an unknown kind.
  if (wire_kind.empty()) return {"", true};
  for (const auto& [engine, wire] : kWireKinds) {
    if (wire == wire_kind) return {std::string(engine), true};
  }
  return {"", false};
}

double epoch(const base::Time& t) {
  if (t.IsZero()) return 0;
  int64_t ms = t.UnixNano() / 1000000;
  // Integer division cuts toward zero, so -1500000 ns gives -1 and needs the step down to -2.
  if (t.UnixNano() < 0 && t.UnixNano() % 1000000 != 0) ms--;  // whole milliseconds, rounded down
  return static_cast<double>(ms) / 1000.0;
}

WireDownload toWire(const engine::Download& d) {
  WireDownload w;
  w.ID = d.ID;
  w.URL = d.URL;
  w.Page = d.Page;
  w.Title = d.Title;
  w.Kind = wireKind(d.Kind);
  w.Label = d.Label;
  w.Status = d.Status;
  w.Path = d.Path;
  w.Name = d.Name();
  w.Size = d.Size;
  w.Estimated = d.Estimated;
  w.Done = d.Done;
  w.Speed = d.Speed;
  // Dividing whole numbers drops the fraction: 1000 bytes left at 300 a second gives 3. Without
  // speed, or with nothing left by the known size, ETA stays null.
  if (d.Speed > 0 && d.Done < d.Size) w.ETA = (d.Size - d.Done) / d.Speed;
  w.Error = d.Error;
  w.Created = epoch(d.Created);
  w.Finished = epoch(d.Finished);
  w.Connections = d.Connections;
  w.Resumable = d.Resumable;
  if (d.Check.Found()) w.Check = WireCheck{d.Check.Algo.String(), d.Check.From, d.Check.Result};
  return w;
}

std::vector<WireDownload> toWireList(const std::vector<engine::Download>& list) {
  std::vector<WireDownload> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back(toWire(d));
  return out;
}

WireSettings settingsToWire(const config::Config& c) {
  WireSettings w;
  w.DownloadDir = c.DownloadDir;
  w.Connections = c.Connections;
  w.MaxActive = c.MaxActive;
  w.Notify = c.Notify;
  w.Ask = c.Ask;
  w.RecentDirs = c.RecentDirs;
  w.SkipKey = c.SkipKey;
  w.Captions = {c.Captions.How, c.Captions.Language};
  return w;
}

}  // namespace zorv::protocol
