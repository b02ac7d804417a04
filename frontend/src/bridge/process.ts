// SPDX-License-Identifier: MIT
// The process client: restarting the application after an update. Its own
// module, loaded when an install finished.
import { restartApp } from './shell';

export interface ProcessClient {
  restart(): Promise<void>;
}

export const processClient: ProcessClient = { restart: restartApp };
