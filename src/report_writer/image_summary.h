// The words of the image summary that more than one format writes.
#ifndef TAVELIN_IMAGE_SUMMARY_H
#define TAVELIN_IMAGE_SUMMARY_H

// The name the summary gives a colour type; "Undefined type" for no PNG one.
const char *color_type_name(int color_type);

#endif
