#pragma once
// The archive component TBackupFile: packs files into one zlib-compressed archive and restores it.
