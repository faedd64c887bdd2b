// Directory enumeration (FindFirst / FindNext / FindClose over TSearchRec). Included through
// platform/fs.h.
#pragma once
