// Declared by area; see wincrypt.h.
#pragma once
