#pragma once
// The archive component: TBackupFile packs files into one zlib-compressed archive (optionally
// split into volumes) and restores it.
//  - ArchiveFormat.h: the layout, its constants and the volume names
//  - Streams.h: TStream, TFileStream, TMemoryStream (volumes, files, the stream mode)
//  - Backup.h: TBackupFile with Backup and Restore, its events, and the information hook
#include "ArchiveFormat.h"
#include "Backup.h"
#include "Streams.h"
