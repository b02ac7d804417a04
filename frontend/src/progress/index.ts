// SPDX-License-Identifier: MIT
export * from './stages';
export * from './friendly';
export * from './eta';
