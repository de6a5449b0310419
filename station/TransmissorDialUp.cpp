// The dial-up strip's handlers (filled with the dial-up component).
#include "TransmissorU.h"

void TFTransmissor::CreateDialUp() {}
void TFTransmissor::ListDialUpEntries() {}
void TFTransmissor::CPDiscarClick() {}
