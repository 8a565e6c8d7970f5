// Filling in what files already on disk lack: lyrics for songs and subtitles for videos. A Runner
// works through the files the user picked, one after another, and reports each file when it starts
// and when it is finished with one sentence saying what it did. Subtitles come from a Finder:
// OpenSubtitles, or the captions of a page that lists the show's episodes (Site), whose captions
// a captions-only yt-dlp run can fetch.
#pragma once

#include "fill/captions.hpp"
#include "fill/finder.hpp"
#include "fill/opensubtitles.hpp"
#include "fill/runner.hpp"
#include "fill/site.hpp"
