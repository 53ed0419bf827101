#pragma once
// The "&Sound" command: pick another click, hear it, keep it for next time.
#include "MediaPlayer.h"

class QCheckBox;
class QFileDialog;

namespace sound {

void ChooseClickSound(QFileDialog& OpenDialog, QCheckBox& HPCheckBox, platform::TMediaPlayer& MediaPlayer1);

} // namespace sound
