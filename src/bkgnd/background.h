// The background task, which runs the long operations and the periodic checks.
#pragma once

// Sleeps until the task has paused. Not for the task itself.
void background_suspend();

void background_resume();
