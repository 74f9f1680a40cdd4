#pragma once
// The start of the console program: main of KIVRA-TD7 hands its application maker here.

class KoApplication;

// Starts the toolkit, makes the program's directory the working directory, makes the
// application, its frameless 262 x 143 window (through the application's CreateWindow)
// with a target of 20 frames per second, runs it until its message loop ends, stops it,
// ends every thread, deletes it and stops the toolkit. 0 when the run ended normally;
// when the window cannot be made, the exception's message on the standard error and 1.
// SIGINT and SIGTERM close the window, as its user does, and so end the run in this order.
int KoRunProgram(KoApplication* (*makeApplication)());
