// SPDX-License-Identifier: MIT
export * from './stems';
export * from './profiles';
export * from './media';
export * from './tools';
export * from './analysis';
export * from './mixer';
