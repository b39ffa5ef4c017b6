/*
 * Prints one error line without flushing, then returns to the caller.
 */
#include "missingimage.h"

#include <iostream>

void report_missing_image(const std::string& owner, int slice, int channel)
{
    std::cout << "ERROR " << owner << " has no slice " << slice << " channel " << channel << "\n";
}
