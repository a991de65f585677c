// A page's metafile played onto the printer: every record as GDI would play it, except that the
// world transform records are applied relative to the page's own transform (the one that fits
// it onto its target), a
// right-to-left layout is never taken over, and JPEG or PNG images the printer cannot take are
// decoded here and drawn as bitmaps.
#pragma once

#include <windows.h>

namespace quireline::windows {

// Plays one record onto `dc`; `base` is the world transform the page's playback is relative to.
// False when the record is malformed or GDI could not play it (playback then stops).
bool playPageRecord(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handle_count,
                    const XFORM& base);

// Plays `metafile` fitted onto `target` of `dc` through playPageRecord, relative to the
// transform that fits it there; the world transform `dc` has now is restored afterwards. False
// when the header cannot be read in full or a record fails.
bool playPageMetafile(HDC dc, HENHMETAFILE metafile, const RECT& target);

}  // namespace quireline::windows
