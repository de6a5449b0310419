#pragma once
// The archive component: TBackupFile packs files into one zlib-compressed archive (optionally
// split into volumes) and restores it.
//  - ArchiveFormat.h: the layout, its constants and the volume names
//  - Streams.h: TStream, TFileStream, TMemoryStream (volumes, files, the stream mode)
//  - Backup.h: TBackupFile with Backup and Restore, its events, and the information hook
//  - Listing.h: ReadArchiveInfo, which reads and checks an archive without writing anything
//  - Printable.h: PrintableName, a stored name with its control characters escaped for printing
#include "ArchiveFormat.h"
#include "Backup.h"
#include "Listing.h"
#include "Printable.h"
#include "Streams.h"
